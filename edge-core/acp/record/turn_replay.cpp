/*
 * Frames of a running turn are numbered and kept in that turn's replay buffer, and a reader later
 * fetches them page by page by passing the last sequence it has seen. Work on the journal's state
 * runs inside a callback handed to the journal, and entries are reached for writing through
 * own_entry. A buffer's event list is replaced rather than edited: a writer copies the list,
 * changes the copy and stores the new pointer. The floor sequence, the turn's retained bytes and
 * the journal-wide byte total describe the same events, so recording and dropping frames must move
 * them together.
 */
#include "edge-core/acp/record/turn_replay.h"

#include "common/json/json_writer.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/acp/record/turn_outcome.h"

#include <algorithm>
#include <limits>

namespace zarn::edge::acp {

using common::json::Value;

// Swaps in a new empty list because the old one is const and may have other holders. The floor and
// the byte count are left alone, so the caller has to set them, as release_turn_entry does.
void clear_replay_events(ReplayBuffer& buffer)
{
    if (!buffer.events->empty())
        buffer.events = std::make_shared<RetainedEvents const>();
}

// Empties an entry but leaves it in the journal, with its identity and `last_sequence` intact. The
// stored marker also stops prune_expired_entries from releasing the entry again.
void release_turn_entry(Entry& entry, std::string_view marker)
{
    entry.released = std::string(marker);
    clear_replay_events(entry.replay);
    // With `last_sequence` 10, a reader at cursor 3 now gets no events and a gap, since 3 is below
    // the floor of 10.
    entry.replay.floor_sequence = entry.last_sequence;
    entry.replay.retained_bytes = 0;
    entry.terminal.reset();
    entry.prompt.reset();
    entry.session.reset();
    entry.tools = Checkpoint {};
    entry.streamed_text.clear();
    entry.is_streamed_text_truncated = false;
}

// The two ages start at different moments: expiry counts from the end of the turn, removal from
// its creation. A turn that ran longer than the removal age is therefore removed by the first
// sweep after it ends.
void prune_expired_entries(JournalState& state, JournalLimits const& limits, std::uint64_t now_ms)
{
    // A stamp ahead of the clock gives age 0. Plain unsigned subtraction would wrap to a huge age
    // and expire the entry at once.
    auto const age = [now_ms](std::uint64_t since) { return now_ms > since ? now_ms - since : 0; };
    for (auto& ref : state.entries) {
        if (ref->ended && !ref->released && age(*ref->ended) >= limits.result_expiry_ms)
            release_turn_entry(own_entry(ref), "expired");
    }
    // The floor can only rise. From 100, removing entries issued at 120 and 90 leaves 120; an
    // entry without an issue time counts by its creation time.
    std::uint64_t floor = state.admission_floor_ms;
    std::erase_if(state.entries, [&](EntryRef const& entry) {
        if (!entry->ended || age(entry->created) < limits.entry_removal_ms)
            return false;
        floor = std::max(floor, entry->issued_at_ms.value_or(entry->created));
        return true;
    });
    state.admission_floor_ms = floor;
}

bool entry_matches_turn(
    Entry const& entry, std::string_view agent, std::string_view conversation, std::string_view turn)
{
    return entry.agent == agent && entry.conversation == conversation && entry.turn == turn;
}

// Without a turn, any turn of the conversation matches.
bool entry_matches_request(
    Entry const& entry, std::string_view agent, std::string_view conversation, std::optional<std::string_view> turn)
{
    return entry.agent == agent && entry.conversation == conversation && (!turn || entry.turn == *turn);
}

std::expected<Value, std::string> replay_turn_events(TurnJournal& journal, std::string const& agent,
    std::string const& conversation, std::string const& turn, std::optional<ReplayIdentity> const& identity,
    std::uint64_t after_sequence)
{
    auto const& limits = journal.limits();
    return journal.mutate([&](JournalState& state) -> std::expected<Value, std::string> {
        std::uint64_t const now = journal.now_ms();
        // The sweep must precede the search: it may erase entries, which would invalidate an
        // iterator or reference taken earlier. It can also release the very entry being asked for.
        prune_expired_entries(state, limits, now);
        auto const found = std::find_if(state.entries.begin(), state.entries.end(),
            [&](EntryRef const& entry) { return entry_matches_turn(*entry, agent, conversation, turn); });
        if (found == state.entries.end())
            return std::unexpected(std::string("acp_result_unavailable: replay identity is not retained"));
        Entry const& entry = **found;
        if (identity && (identity->result_id != entry.result_id || identity->generation != entry.generation))
            return std::unexpected(std::string("acp_result_identity_mismatch: replay belongs to another result"));
        ReplayBuffer const& buffer = entry.replay;
        // A cursor equal to `last_sequence` is valid and yields an empty page. Without available
        // events the cursor is not checked.
        if (buffer.events_available && after_sequence > entry.last_sequence)
            return std::unexpected(std::string("acp_replay_cursor_invalid: cursor is beyond this turn"));

        Value reply = project_turn_status(entry, limits, now);
        Value events = Value::array();
        std::optional<std::uint64_t> last_taken;
        std::uint64_t taken_bytes = 0;
        for (auto const& event : *buffer.events) {
            if (event->sequence <= after_sequence)
                continue;
            // The page closes before the event that would pass either bound. With a 100-byte page
            // and sizes 60, 30 and 20, the first two are taken (90) and the third waits for the
            // next request.
            if (events.size() >= limits.replay_page_events || taken_bytes + event->size > limits.replay_page_bytes)
                break;
            events.push_back(event->value);
            taken_bytes += event->size;
            last_taken = event->sequence;
        }
        // This is the cursor for the next request. A page with events ends at its last event. An
        // empty page moves a cursor below the floor up to it: cursor 3 with floor and last
        // sequence 7 gives 7. When events are unavailable it stays at `last_sequence`, as there is
        // nothing to page through.
        std::uint64_t through = entry.last_sequence;
        if (last_taken)
            through = *last_taken;
        else if (buffer.events_available)
            through = std::min(entry.last_sequence, std::max(buffer.floor_sequence, after_sequence));
        Value replay = Value::object();
        replay["events"] = std::move(events);
        replay["through_sequence"] = through;
        // The floor is the number of the newest dropped frame. With floor 5, cursor 5 has missed
        // nothing because it needs 6 next, while cursor 4 has lost frame 5.
        replay["gap"] = after_sequence < buffer.floor_sequence || !buffer.events_available;
        replay["unavailable"] = !buffer.events_available;
        replay["more"] = buffer.events_available && through < entry.last_sequence;
        replay["floor_sequence"] = buffer.floor_sequence;
        reply["replay"] = std::move(replay);
        return reply;
    });
}

namespace {

// Drops the buffer's oldest frame: the floor becomes its sequence.
void drop_oldest_event(ReplayBuffer& buffer, RetainedEvents& events, std::uint64_t& journal_bytes)
{
    // `oldest` refers into the list, so every read of it comes before pop_front. The size leaves
    // both totals here, which keeps them in step.
    auto const& oldest = events.front();
    buffer.floor_sequence = oldest->sequence;
    buffer.retained_bytes -= oldest->size;
    journal_bytes -= oldest->size;
    events.pop_front();
}

// The oldest turns give up their oldest frames until the journal's total is within the bound.
void bound_journal_events(JournalState& state, std::uint64_t& journal_bytes, std::uint64_t max_bytes)
{
    for (auto& ref : state.entries) {
        if (journal_bytes <= max_bytes)
            return;
        if (ref->replay.events->empty())
            continue;
        Entry& entry = own_entry(ref);
        auto events = std::make_shared<RetainedEvents>(*entry.replay.events);
        // The total is checked again after each frame, so a turn may lose only part of its list:
        // with a bound of 100, a total of 130 and frames of 20, two go and 90 bytes remain.
        while (journal_bytes > max_bytes && !events->empty())
            drop_oldest_event(entry.replay, *events, journal_bytes);
        entry.replay.events = std::move(events);
    }
}

}

std::optional<std::string> record_turn_frame(
    TurnJournal& journal, std::string_view agent, std::string_view conversation, std::string_view turn, Value frame)
{
    auto const& limits = journal.limits();
    return journal.change_replay_in_place(
        [&](JournalState& state, std::uint64_t& journal_bytes) -> std::optional<std::string> {
            if (state.failure)
                return std::nullopt;
            auto const found = std::find_if(state.entries.begin(), state.entries.end(), [&](EntryRef const& entry) {
                return !entry->ended && entry_matches_turn(*entry, agent, conversation, turn);
            });
            // At the largest value the increment below would wrap to 0 and numbers would repeat.
            if (found == state.entries.end() || (*found)->last_sequence == std::numeric_limits<std::uint64_t>::max())
                return std::nullopt;
            Entry& entry = own_entry(*found);
            std::uint64_t const sequence = ++entry.last_sequence;
            frame["sequence"] = sequence;
            frame["replay_protocol"] = 1;
            frame["result_id"] = entry.result_id;
            frame["generation"] = entry.generation;
            frame["turn_id"] = entry.turn;
            if (entry.session)
                insert_session_usage_fields(*entry.session, frame);
            // Writing comes after the members are added, so `size` covers them, and before the
            // frame is moved into the buffer.
            std::string text = common::json::write(frame);
            std::uint64_t const size = text.size();

            auto events = std::make_shared<RetainedEvents>(*entry.replay.events);
            if (size > limits.max_event_bytes) {
                // An oversized frame takes the older ones with it, because a floor can describe
                // only a missing beginning, not a hole in the middle. The journal total must be
                // lowered before the turn's count is zeroed.
                journal_bytes -= entry.replay.retained_bytes;
                events->clear();
                entry.replay.retained_bytes = 0;
                entry.replay.floor_sequence = sequence;
            } else {
                events->push_back(
                    std::make_shared<RetainedEvent const>(RetainedEvent { std::move(frame), sequence, size }));
                entry.replay.retained_bytes += size;
                journal_bytes += size;
                while (events->size() > limits.max_retained_events
                    || entry.replay.retained_bytes > limits.max_retained_event_bytes)
                    drop_oldest_event(entry.replay, *events, journal_bytes);
            }
            // The new list has to be in place before the journal-wide trim, which works on the
            // lists the entries hold. That trim may take frames from this turn too, even the new
            // one; the text is returned all the same.
            entry.replay.events = std::move(events);
            if (journal_bytes > limits.max_journal_event_bytes)
                bound_journal_events(state, journal_bytes, limits.max_journal_event_bytes);
            return text;
        });
}

void push_capped_text(std::string& text, bool& is_truncated, std::string_view chunk, std::size_t max_bytes)
{
    if (text.size() + chunk.size() <= max_bytes) {
        text.append(chunk);
        return;
    }
    is_truncated = true;
    text.append(chunk);
    // With a limit of 4, "abc" plus "def" gives 6 bytes, a cut of 2 and the result "cdef". The
    // loop then steps over UTF-8 continuation bytes (10xxxxxx), so the result can be slightly
    // shorter than the limit.
    std::size_t cut = text.size() - max_bytes;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    text.erase(0, cut);
}

// A chunk for an unknown or ended result is dropped silently.
void append_turn_text(TurnJournal& journal, std::string const& result_id, std::string_view chunk)
{
    auto const max_bytes = journal.limits().max_streamed_text_bytes;
    journal.change_in_place([&](JournalState& state) {
        for (auto& ref : state.entries) {
            if (ref->result_id == result_id && !ref->ended) {
                Entry& entry = own_entry(ref);
                push_capped_text(entry.streamed_text, entry.is_streamed_text_truncated, chunk, max_bytes);
                return;
            }
        }
    });
}

}
