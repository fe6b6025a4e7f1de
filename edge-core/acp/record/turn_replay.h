// Retention of a turn's result and events until the cloud acknowledges them or they expire:
// the expiry sweep every request's mutation runs first, release, the replay of retained events in
// pages, and the forwarder that numbers a running turn's events and keeps them for replay.
//
// Sweep: an ended entry is released "expired" 24 hours after it ended and removed 7 days after it
// was created, raising the admission floor. Unended entries are never touched.
//
// replay_turn_events errors: the journal's failure text, "acp_result_unavailable: replay identity
// is not retained", "acp_result_identity_mismatch: replay belongs to another result",
// "acp_replay_cursor_invalid: cursor is beyond this turn".
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/record/journal_limits.h"
#include "edge-core/acp/record/journal_state.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::acp {

class TurnJournal;

struct ReplayIdentity {
    std::string result_id;
    std::uint64_t generation = 0;
};

void prune_expired_entries(JournalState& state, JournalLimits const& limits, std::uint64_t now_ms);
void release_turn_entry(Entry& entry, std::string_view marker);
void clear_replay_events(ReplayBuffer& buffer);

bool entry_matches_turn(
    Entry const& entry, std::string_view agent, std::string_view conversation, std::string_view turn);
bool entry_matches_request(
    Entry const& entry, std::string_view agent, std::string_view conversation, std::optional<std::string_view> turn);

std::expected<common::json::Value, std::string> replay_turn_events(TurnJournal& journal, std::string const& agent,
    std::string const& conversation, std::string const& turn, std::optional<ReplayIdentity> const& identity,
    std::uint64_t after_sequence);

// Numbers one frame of a running turn and keeps it for replay; writes nothing to disk. The turn is
// the first unended entry of `agent`, `conversation` and `turn`; without one, on a failed journal
// or with "last_sequence" at its largest value the frame is dropped (none). Otherwise
// "last_sequence" rises by one and the frame gets the recorded members ("sequence",
// "replay_protocol" 1, "result_id", "generation", "turn_id", then the session usage members when
// the entry has a session record); it is written once as compact JSON, and that text is returned
// (the text to send). A frame of at most max_event_bytes is kept, the turn's oldest frames going
// beyond max_retained_events or max_retained_event_bytes; a larger one empties the turn's buffer.
// Then, while every turn's kept bytes together pass max_journal_event_bytes, the oldest turns
// lose their oldest frames first. A dropped frame raises the floor sequence to its own.
std::optional<std::string> record_turn_frame(TurnJournal& journal, std::string_view agent,
    std::string_view conversation, std::string_view turn, common::json::Value frame);

// Appends a chunk of the agent's text to the unended entry of `result_id`, capped; writes nothing.
void append_turn_text(TurnJournal& journal, std::string const& result_id, std::string_view chunk);

// Appends `chunk` to `text` while the whole stays within `max_bytes`; beyond it keeps the last bytes
// (the cut moved forward to a character boundary) and sets `is_truncated`.
void push_capped_text(std::string& text, bool& is_truncated, std::string_view chunk, std::size_t max_bytes = 65'536);

}
