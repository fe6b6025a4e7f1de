// Retained session contexts: one per conversation, holding its dossier, the fingerprint of the
// agent that held the session ("binding"), the record of an interrupted turn and when it was last
// used. The operations that change contexts are journal mutations (turn_journal.h); they do not run
// the expiry sweep.
//
// Budget: at most 1,024 contexts and 16 MiB of dossiers and interruptions together; a retain beyond
// it drops the least recently used context that nothing depends on (no interruption, no claimed
// continuation, no unfinished turn), logged under zarn_edge_core::acp::record::context::retention.
//
// Errors: "acp_session_context_encode: {}" (a path that is not UTF-8, or "the dossier nests more
// than 124 levels"), "acp_session_identity_changed: refusing to replace another session binding",
// "acp_session_context_capacity: close an unused conversation or reduce its context",
// "acp_session_identity_changed: adapter, account, region or permissions changed; reopen this
// conversation to start a new session", "acp_session_context_invalid: {}",
// "acp_session_identity_changed: the adapter was downgraded from {} to {}; reopen this conversation
// to start a new session", the journal's failure texts.
#pragma once

#include "edge-core/acp/record/journal_limits.h"
#include "edge-core/acp/record/journal_state.h"
#include "edge-core/acp/record/session_dossier.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::acp {

class TurnJournal;

// The core of retain and load, on a journal and an agent fingerprint.
std::expected<void, std::string> retain_session_context(TurnJournal& journal, std::string const& agent_id,
    std::string const& binding, std::string const& conversation, Dossier const& dossier);
// nullopt is "none".
std::expected<std::optional<Dossier>, std::string> load_session_dossier(TurnJournal& journal,
    std::string const& agent_id, std::string const& binding, std::optional<std::string> const& adapter_version,
    std::string const& conversation, bool discard_stale);

std::expected<bool, std::string> journal_release_conversation(
    TurnJournal& journal, std::string const& agent_id, std::string const& conversation);

// On the state copy of the calling mutation.
void record_context_interruption(JournalState& state, std::string const& result_id);

ContextRef* find_context(std::vector<ContextRef>& contexts, std::string_view agent, std::string_view conversation);
ContextRef const* find_context(
    std::vector<ContextRef> const& contexts, std::string_view agent, std::string_view conversation);
std::string context_binding_key(Context const& context);
void clear_dossier_briefing(common::json::Value& dossier);
bool context_rules_hold(std::vector<ContextRef> const& contexts, JournalLimits const& limits);
std::size_t context_retained_size(Context const& context);

std::array<std::uint64_t, 3> parse_version_triple(std::string_view version);
// True when x is an older version than y.
bool version_less_than(std::string_view x, std::string_view y);

}
