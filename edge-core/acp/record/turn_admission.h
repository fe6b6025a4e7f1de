// Turn admission: every turn the cloud asks for is admitted once, durably, before its prompt
// leaves the machine. A re-sent admission with the same content answers the retained turn's status
// (Existing); a new one appends an entry, persists it and hands back a TurnRecorder (Admitted).
//
// Errors, in the order of the checks: "acp_turn_identity_invalid: identifiers must be 1..256
// bytes", "acp_turn_identity_invalid: generation must not be 0", "acp_prompt_context_capacity: the
// prompt exceeds the durable restoration budget" (these three before the journal is locked), the
// journal's failure text, "acp_turn_conflict: retained admission has different content or
// timestamp", "acp_admission_expired: request is outside this profile's retained admission window",
// "acp_admission_required: compacted history requires a stable original admission timestamp",
// "acp_record_capacity: acknowledge retained results before another turn",
// "acp_continuation_invalid: expected a bounded parent identity", "acp_session_context_lost:
// continuation has no retained session", "acp_continuation_stale: interrupted result is no longer
// current", "acp_resume_required: this conversation was interrupted; use Resume to continue from its
// retained context", "acp_continuation_mismatch: continuation does not name this interrupted
// session", "acp_continuation_in_progress: a continuation already owns this interruption",
// "acp_continuation_invalid: missing tool checkpoint", "acp_continuation_invalid: malformed tool
// checkpoint" (also for a checkpoint outside the checkpoint rules), "acp_journal_failed: {}; restart
// the node after restoring storage".
//
// Blocking (one journal mutation with its fsync); run it on the blocking pool.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/record/journal_limits.h"
#include "edge-core/acp/record/journal_state.h"
#include "edge-core/acp/record/turn_outcome.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::edge::acp {

class TurnJournal;

struct TurnAdmission {
    std::string agent;
    std::string conversation;
    std::string turn;
    std::string prompt;
    std::optional<std::string> content_digest {};
    std::optional<common::json::Value> continuation {};
    std::optional<std::uint64_t> issued_at_ms {};
    std::uint64_t generation = 0;
};

struct AdmissionExisting {
    common::json::Value status;
};

using AdmissionOutcome = std::variant<AdmissionExisting, TurnRecorder>;

std::expected<AdmissionOutcome, std::string> admit_turn(
    std::shared_ptr<TurnJournal> const& journal, TurnAdmission const& admission);

std::string admission_payload_hash(TurnAdmission const& admission);

// The status of the retained turn this admission names (same agent, conversation and turn), none
// when there is none, or the conflict when its payload hash or issued time differs.
std::expected<std::optional<common::json::Value>, std::string> retained_admission_status(JournalState const& state,
    TurnAdmission const& admission, std::string const& payload_hash, JournalLimits const& limits, std::uint64_t now_ms);

// The checkpoint a new entry starts with; a continuation's must keep the checkpoint rules.
std::expected<Checkpoint, std::string> read_tool_checkpoint(
    std::vector<ContextRef> const& contexts, TurnAdmission const& admission, JournalLimits const& limits = {});

// An object of exactly "turn_id", "result_id", "generation" and "binding", each within its rule.
bool is_bounded_parent_identity(common::json::Value const& value, JournalLimits const& limits = {});

}
