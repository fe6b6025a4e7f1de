/*
 * Turns the end of a turn into the record its entry keeps and the status built from it. An outcome
 * arrives through a recorder, which finds its unended entry inside one journal mutation, packs
 * outcome and streamed text into bounded terminal metadata, and updates the conversation's context
 * in the same snapshot. The status is projected from the entry, so one function serves queued,
 * running, finished and released turns. A recorder destroyed with nothing recorded takes the same
 * path with an uncertain failure. Once an entry has its end time, a later recording finds nothing
 * to change.
 */
#include "edge-core/acp/record/turn_outcome.h"

#include "common/json/json_writer.h"
#include "common/logging/logging.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/acp/record/turn_journal.h"

#include <fmt/format.h>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// Five bytes in UTF-8: two brackets and a three-byte character. The size sums below count bytes,
// not characters.
constexpr std::string_view ellipsis_mark = "[\xE2\x80\xA6]";
// The limit is spelled out in this text, while the check compares with limits.max_terminal_bytes;
// a change to one needs the other.
constexpr std::string_view too_large = "acp_result_too_large: terminal metadata exceeded 128 KiB";

common::logging::Logger& record_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::record");
    return log;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut in front of one would split a
// character.
bool is_continuation_byte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first character boundary at or after `offset`.
std::size_t boundary_at_or_after(std::string_view text, std::size_t offset)
{
    while (offset < text.size() && is_continuation_byte(text[offset]))
        ++offset;
    return offset;
}

// The text a turn ends with. Untruncated text is returned whole; truncated text gets the mark in
// front and loses its oldest bytes, so that mark and tail together fit the limit. With a limit of
// 100 and 98 bytes streamed, excess is 98 + 5 - 100 = 3, and at most 95 bytes follow the mark.
std::string prepared_text(Entry const& entry, JournalLimits const& limits)
{
    if (!entry.is_streamed_text_truncated)
        return entry.streamed_text;
    std::size_t const n = entry.streamed_text.size();
    // Compared before subtracting, because the sizes are unsigned and a short text would wrap to a
    // huge offset.
    std::size_t const excess = n + ellipsis_mark.size() > limits.max_streamed_text_bytes
        ? n + ellipsis_mark.size() - limits.max_streamed_text_bytes
        : 0;
    // Moving forward to a boundary drops a few bytes more, never fewer, so the limit still holds.
    std::size_t const cut = boundary_at_or_after(entry.streamed_text, excess);
    std::string text(ellipsis_mark);
    text.append(entry.streamed_text, cut);
    return text;
}

// Bytes the session record takes as JSON; it shares the terminal metadata's size limit.
std::size_t session_size(Entry const& entry)
{
    if (!entry.session)
        return 0;
    std::string text;
    json_write_session_usage(text, *entry.session);
    return text.size();
}

}

// Decided by the prefix of the stored error reason, so the wording of a failure steers both the
// status and the context update. A turn without terminal metadata, or one that completed, is not
// interrupted.
bool entry_interrupted(Entry const& entry)
{
    if (!entry.terminal || !entry.terminal->is_object())
        return false;
    auto const reason = entry.terminal->find("error_reason");
    if (reason == entry.terminal->end() || !reason->is_string())
        return false;
    auto const& text = reason->get_ref<std::string const&>();
    return text.starts_with("acp_turn_uncertain:") || text.starts_with("acp_turn_interrupted:");
}

// Members are moved out of a temporary object and replace those of the same name already in the
// target.
void insert_session_usage_fields(SessionUsage const& usage, Value& object)
{
    object["usage_protocol"] = 1;
    Value members = session_usage_to_json(usage);
    for (auto& [name, value] : members.get_ref<common::json::Object&>())
        object[name] = std::move(value);
}

void apply_terminal_metadata(
    Entry& entry, TurnOutcome const& outcome, JournalLimits const& limits, std::uint64_t now_ms)
{
    // Filled only when the entry ends up with no session record, hence the test after the
    // assignment below.
    std::optional<std::string> session_id;
    if (auto const* completed = std::get_if<TurnCompleted>(&outcome)) {
        // A record the journal would refuse on its next open must never reach the snapshot (a
        // released entry keeps none).
        if (completed->session_usage && !entry.released && session_usage_is_valid(*completed->session_usage))
            entry.session = *completed->session_usage;
        if (!completed->session_id.empty() && completed->session_id.size() <= limits.max_id_bytes && !entry.session)
            session_id = completed->session_id;
    }
    // Measured after the session record may have been replaced, so the limit counts the record
    // that will be stored.
    std::size_t const session_bytes = session_size(entry);
    std::string text = prepared_text(entry, limits);

    Value metadata = Value::object();
    metadata["text"] = text;
    metadata["text_truncated"] = entry.is_streamed_text_truncated;
    if (auto const* failure = std::get_if<TurnFailure>(&outcome)) {
        metadata["error_reason"] = failure->error;
    } else {
        auto const& completed = std::get<TurnCompleted>(outcome);
        metadata["stop_reason"] = completed.stop_reason;
        if (completed.usage)
            metadata["usage"] = *completed.usage;
    }
    if (session_id)
        metadata["session_id"] = *session_id;

    // Metadata the snapshot reader could not read back, too large or nested too deep (a peer's
    // usage may nest as deep as its frame allowed), is replaced by an error that keeps the text.
    std::optional<std::string> fallback_reason;
    if (common::json::nests_deeper_than(metadata, limits.max_terminal_depth))
        fallback_reason = fmt::format(
            "acp_result_too_deep: terminal metadata nests more than {} levels", limits.max_terminal_depth);
    else if (session_bytes + common::json::write(metadata).size() > limits.max_terminal_bytes)
        fallback_reason = std::string(too_large);
    // The fallback drops stop reason and usage, keeping text, error reason and session id.
    // Metadata that was only too deep usually fits on the first pass, with its text untouched.
    if (fallback_reason) {
        bool is_truncated = entry.is_streamed_text_truncated;
        for (;;) {
            metadata = Value::object();
            metadata["text"] = text;
            metadata["text_truncated"] = is_truncated;
            metadata["error_reason"] = *fallback_reason;
            if (session_id)
                metadata["session_id"] = *session_id;
            // The written JSON is measured, not the raw text, since escaping can make it longer.
            if (session_bytes + common::json::write(metadata).size() <= limits.max_terminal_bytes)
                break;
            // Keeps the newer half: 1000 ASCII bytes become 5 + 1 + 500 = 506. At 12 bytes the
            // result would again be 6 + 6 = 12, so the mark alone replaces it.
            std::size_t const half = boundary_at_or_after(text, text.size() / 2);
            std::string shorter(ellipsis_mark);
            shorter += '\n';
            shorter.append(text, half);
            // The halving must make progress; below a few bytes only the mark is left.
            if (shorter.size() >= text.size())
                shorter = std::string(ellipsis_mark);
            text = std::move(shorter);
            is_truncated = true;
        }
    }
    entry.terminal = std::move(metadata);
    // The text now lives in the terminal metadata; keeping it here too would store it twice.
    entry.streamed_text.clear();
    entry.is_streamed_text_truncated = false;
    entry.ended = now_ms;
}

Value terminal_metadata(Entry& entry, TurnOutcome const& outcome, JournalLimits const& limits, std::uint64_t now_ms)
{
    apply_terminal_metadata(entry, outcome, limits, now_ms);
    return project_turn_status(entry, limits, now_ms);
}

// The state is chosen in a fixed order: released, then terminal, then started, otherwise queued. A
// released entry therefore shows neither its terminal members nor a tool checkpoint.
Value project_turn_status(Entry const& entry, JournalLimits const& limits, std::uint64_t now_ms)
{
    // Gives 0 when the clock has stepped back: with now 5000 and since 7000, plain subtraction
    // would wrap.
    auto const age = [now_ms](std::uint64_t since) { return now_ms > since ? now_ms - since : 0; };
    Value status = Value::object();
    status["agent"] = entry.agent;
    status["conversation_id"] = entry.conversation;
    status["turn_id"] = entry.turn;
    status["result_id"] = entry.result_id;
    status["generation"] = entry.generation;
    status["replay_protocol"] = 1;
    status["last_sequence"] = entry.last_sequence;
    status["result_protocol"] = 1;
    status["retention_secs"] = limits.retention_secs;
    if (entry.session)
        insert_session_usage_fields(*entry.session, status);
    if (!entry.released)
        status["tool_checkpoint"] = checkpoint_to_json(entry.tools);
    if (entry.continued_from)
        status["continued_from"] = *entry.continued_from;
    bool const is_interrupted = entry_interrupted(entry);
    if (is_interrupted) {
        status["interrupted"] = true;
        // The continuation names the exact turn, result and generation to carry on from; without a
        // session binding the status only says interrupted.
        if (entry.session_binding) {
            Value continuation = Value::object();
            continuation["binding"] = *entry.session_binding;
            continuation["turn_id"] = entry.turn;
            continuation["result_id"] = entry.result_id;
            continuation["generation"] = entry.generation;
            status["continuation"] = std::move(continuation);
        }
    }
    if (entry.released) {
        status["state"] = *entry.released;
        if (*entry.released == "expired")
            status["error_reason"] = "acp_result_expired: retained result expired";
    } else if (entry.terminal) {
        if (entry.terminal->is_object()) {
            for (auto const& [name, value] : entry.terminal->items())
                status[name] = value;
        }
        // Set after the terminal members are copied, so none of them can replace the state.
        status["state"] = "finished";
        status["ended_ago_ms"] = entry.ended ? age(*entry.ended) : 0;
    } else if (entry.started) {
        status["state"] = "running";
        status["running_for_ms"] = age(*entry.started);
    } else {
        status["state"] = "queued";
        status["waiting_for_ms"] = age(entry.created);
    }
    return status;
}

TurnRecorder::TurnRecorder(std::string result_id, std::shared_ptr<TurnJournal> journal)
    : result_id_(std::move(result_id))
    , journal_(std::move(journal))
{
}

// Marks the source as recorded; otherwise its destructor would see an unrecorded turn, though the
// duty has moved here.
TurnRecorder::TurnRecorder(TurnRecorder&& other) noexcept
    : result_id_(std::move(other.result_id_))
    , journal_(std::move(other.journal_))
    , is_recorded_(std::exchange(other.is_recorded_, true))
{
}

TurnRecorder::~TurnRecorder()
{
    drop_turn_recorder(*this);
}

void drop_turn_recorder(TurnRecorder& recorder) noexcept
{
    // The function is noexcept, so an exception escaping the journal write would end the process.
    try {
        if (!recorder.is_recorded_ && recorder.journal_) {
            record_turn_outcome(
                recorder, TurnFailure { "acp_turn_uncertain: execution owner stopped before recording its outcome" });
        }
    } catch (...) {
        // Nothing may leave a destructor; the entry then stays unended and the next open records
        // it as uncertain.
    }
    // Set on every path, which makes a second drop, such as the destructor after an explicit call,
    // do nothing.
    recorder.is_recorded_ = true;
    recorder.journal_.reset();
    recorder.result_id_.clear();
}

// The recorder must still hold its journal, which is dereferenced unchecked; a dropped or
// moved-from recorder holds none.
std::optional<Value> record_turn_outcome(TurnRecorder& recorder, TurnOutcome const& outcome)
{
    auto& journal = *recorder.journal_;
    auto const& limits = journal.limits();
    // Runs under the journal's non-recursive mutex, so nothing inside may call mutate or another
    // locking method of the journal.
    auto recorded = journal.mutate([&](JournalState& state) -> std::expected<std::optional<Value>, std::string> {
        auto const found = std::find_if(state.entries.begin(), state.entries.end(),
            [&](EntryRef const& entry) { return entry->result_id == recorder.result_id_ && !entry->ended; });
        // Returning success with the copy unchanged means no snapshot is written.
        if (found == state.entries.end())
            return std::optional<Value> {};
        std::uint64_t const now = journal.now_ms();
        // Taken before the first change, so a failed write leaves the live state's record as it
        // was.
        Entry& entry = own_entry(*found);
        // Only a turn that started and completed clears the dossier briefing below; a failed one
        // leaves it in place.
        bool const is_started_completion = std::holds_alternative<TurnCompleted>(outcome) && entry.started.has_value();
        Value status = terminal_metadata(entry, outcome, limits, now);
        std::string const agent = entry.agent;
        std::string const conversation = entry.conversation;
        if (entry_interrupted(entry)) {
            record_context_interruption(state, recorder.result_id_);
        } else {
            std::string const turn = entry.turn;
            // False for failures and for the size or depth fallback, which stores no stop reason.
            bool const is_end_turn
                = entry.terminal->contains("stop_reason") && (*entry.terminal)["stop_reason"] == Value("end_turn");
            for (auto& ref : state.contexts) {
                // Only the context waiting on this very turn is settled. Its continuation mark
                // goes whatever the outcome, but the interruption is cleared only by a normal end
                // of turn.
                if (ref->agent == agent && ref->conversation == conversation && ref->continuation_turn == turn) {
                    Context& context = own_context(ref);
                    context.continuation_turn.reset();
                    if (is_end_turn)
                        context.interruption.reset();
                    break;
                }
            }
        }
        if (ContextRef* context_ref = find_context(state.contexts, agent, conversation)) {
            Context& context = own_context(*context_ref);
            context.touched_ms = now;
            if (is_started_completion)
                clear_dossier_briefing(context.dossier);
        }
        return std::optional<Value>(std::move(status));
    });
    // Set even when the write failed, so the destructor does not try again. If the mutation
    // throws, this is not reached and the destructor still records the uncertain failure.
    recorder.is_recorded_ = true;
    if (recorded)
        return std::move(*recorded);
    ZARN_LOG_ERROR(record_log(), "acp: {}", recorded.error());
    Value unpersisted = Value::object();
    unpersisted["state"] = "unpersisted";
    unpersisted["error_reason"] = recorded.error();
    return unpersisted;
}

}
