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

// Numbers each event of a running turn (the entry's "last_sequence" raised by one) and keeps it
// for replay within the buffer's bounds; writes nothing. Returns the sequence number given to each
// event, in order (none for a result id with no unended entry).
std::vector<std::uint64_t> forward_turn_events(
    TurnJournal& journal, std::string const& result_id, std::vector<common::json::Value> const& events);

// Appends a chunk of the agent's text to the unended entry of `result_id`, capped; writes nothing.
void append_turn_text(TurnJournal& journal, std::string const& result_id, std::string_view chunk);

// Appends `chunk` to `text` while the whole stays within `max_bytes`; beyond it keeps the last bytes
// (the cut moved forward to a character boundary) and sets `is_truncated`.
void push_capped_text(std::string& text, bool& is_truncated, std::string_view chunk, std::size_t max_bytes = 65'536);

}
