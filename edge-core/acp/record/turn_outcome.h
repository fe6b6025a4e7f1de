// Turn outcomes: the terminal metadata a turn's end leaves in its entry, the status projection
// (TurnStatus) every journal reply carries, and the recording of an outcome through the turn's
// TurnRecorder.
//
// Terminal metadata: {"text","text_truncated","error_reason"|"stop_reason","usage"?,"session_id"?},
// at most 128 KiB together with the entry's session record; beyond that the fallback keeps
// "error_reason" "acp_result_too_large: terminal metadata exceeded 128 KiB" and halves the text.
// Metadata nested deeper than the snapshot can read back (a usage 124 levels deep) takes the same
// fallback with "acp_result_too_deep: terminal metadata nests more than 124 levels".
// A completed outcome's session usage becomes the entry's session record (so the status carries
// its members), unless it would not pass the journal's own check on reopening: then the record the
// dispatch left stays.
//
// record_turn_outcome is one journal mutation (blocking, with its fsync): absent when no unended
// entry has the recorder's result id; {"state":"unpersisted","error_reason": failure} when the
// journal is failed or the write fails (logged as "acp: {}" under zarn_edge_core::acp::record).
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/record/journal_limits.h"
#include "edge-core/acp/record/journal_state.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zarn::edge::acp {

class TurnJournal;

struct TurnFailure {
    std::string error;
};

struct TurnCompleted {
    std::string session_id;
    std::string stop_reason;
    // The native session's identity when the turn ended; none for a turn that never prompted.
    std::optional<SessionUsage> session_usage {};
    std::optional<common::json::Value> usage {};
};

using TurnOutcome = std::variant<TurnFailure, TurnCompleted>;

// What admission hands to the turn driver: it records the turn's outcome once. Dropped unrecorded,
// it records "acp_turn_uncertain: execution owner stopped before recording its outcome" (a
// blocking journal write: let the last owner drop it on the blocking pool). Move-only.
class TurnRecorder {
public:
    TurnRecorder(std::string result_id, std::shared_ptr<TurnJournal> journal);
    TurnRecorder(TurnRecorder&& other) noexcept;
    TurnRecorder& operator=(TurnRecorder&& other) = delete;
    ~TurnRecorder();

    std::string const& result_id() const { return result_id_; }
    std::shared_ptr<TurnJournal> const& journal() const { return journal_; }
    bool is_recorded() const { return is_recorded_; }

private:
    friend std::optional<common::json::Value> record_turn_outcome(TurnRecorder& recorder, TurnOutcome const& outcome);
    friend void drop_turn_recorder(TurnRecorder& recorder) noexcept;

    std::string result_id_;
    std::shared_ptr<TurnJournal> journal_;
    bool is_recorded_ = false;
};

std::optional<common::json::Value> record_turn_outcome(TurnRecorder& recorder, TurnOutcome const& outcome);

// What the recorder's destructor does: records the uncertain failure when nothing was recorded,
// then lets go of the journal. Never throws.
void drop_turn_recorder(TurnRecorder& recorder) noexcept;

// Stores the outcome's terminal metadata in `entry`, empties its streamed text, sets "ended".
void apply_terminal_metadata(
    Entry& entry, TurnOutcome const& outcome, JournalLimits const& limits, std::uint64_t now_ms);
// apply_terminal_metadata, then the entry's status.
common::json::Value terminal_metadata(
    Entry& entry, TurnOutcome const& outcome, JournalLimits const& limits, std::uint64_t now_ms);

common::json::Value project_turn_status(Entry const& entry, JournalLimits const& limits, std::uint64_t now_ms);

// Adds "usage_protocol" 1 and the session usage members to `object`.
void insert_session_usage_fields(SessionUsage const& usage, common::json::Value& object);

// Whether the entry ended as uncertain or interrupted.
bool entry_interrupted(Entry const& entry);

}
