/*
 * The lines of one session log are reduced to the token counters of a single turn, or to nothing
 * at the first contradiction. account_native_usage hands the lines to one of three readers, which
 * go through them in log order: one collects messages by id and sums them, one subtracts a
 * baseline from cumulative counters, one sums usage records between a prompt and an end. They
 * share the helpers for times, paths, counters and overflow-checked sums. No state outlives a
 * call, and a failure returns no counters, not a partial sum.
 */
#include "edge-core/acp/usage/native_usage_accounting.h"

#include "common/time/rfc3339.h"
#include "edge-core/acp/profile/profile_records.h"

#include <map>
#include <string>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// On overflow the wrapped result is still stored in `sum`, so a caller must discard it when this
// returns false.
bool add(std::uint64_t& sum, std::uint64_t value)
{
    return !__builtin_add_overflow(sum, value, &sum);
}

// Stops at the first counter that overflows, with the earlier ones already added. Both callers
// then give up the whole sum.
bool add(UsageCounters& sum, UsageCounters const& value)
{
    return add(sum.input_tokens, value.input_tokens) && add(sum.output_tokens, value.output_tokens)
        && add(sum.cached_read_tokens, value.cached_read_tokens)
        && add(sum.cached_write_tokens, value.cached_write_tokens);
}

// The record's "timestamp" in Unix milliseconds, or -1 when it has none that reads. A plain
// integer rather than an optional: g++ 12 misreads optionals copied out of a ternary here.
std::int64_t timestamp_of(Value const& record)
{
    auto const* text = json_member(record, "timestamp");
    if (!text)
        return -1;
    auto const time = rfc3339_to_unix_ms(*text);
    // -1 cannot clash with a real time, because rfc3339_to_unix_ms refuses times before 1970.
    return time ? static_cast<std::int64_t>(*time) : -1;
}

Value const* nested(Value const& object, std::string_view outer, std::string_view inner)
{
    auto const* value = json_member(object, outer);
    return value ? json_member(*value, inner) : nullptr;
}

std::optional<UsageCounters> account_claude(
    std::span<Value const> lines, std::string_view session_id, std::filesystem::path const& cwd, UsageWindow window)
{
    // Messages from before the window are remembered too, with `is_counted` false. If such a
    // message is repeated inside the window, it is recognised by its id and still not counted.
    struct Message {
        bool is_counted = false;
        UsageCounters counters {};
    };
    bool has_turn_ended = false;
    std::map<std::string, Message> messages;
    for (auto const& line : lines) {
        bool const is_turn_end = is_json_text(json_member(line, "type"), "system")
            && is_json_text(json_member(line, "subtype"), "turn_duration");
        bool const is_assistant = is_json_text(json_member(line, "type"), "assistant");
        // Other record types are passed over before any check, so they may lack a session id, a
        // folder or a time.
        if (!is_turn_end && !is_assistant)
            continue;
        auto const* recorded_cwd = json_member(line, "cwd");
        auto const stamped = timestamp_of(line);
        // These checks cover each assistant and turn-end record, even one outside the window, so a
        // single record from another session or folder fails the log. The test for a negative time
        // must come before the cast to unsigned.
        if (!is_json_text(json_member(line, "sessionId"), session_id) || !recorded_cwd
            || !paths_refer_to_same(*recorded_cwd, cwd) || stamped < 0)
            return std::nullopt;
        auto const time = static_cast<std::uint64_t>(stamped);
        if (is_turn_end) {
            if (!window.holds(time))
                continue;
            // A second turn end in the window means more than one turn. The duration has to be a
            // readable unsigned integer, but its value is not used.
            if (has_turn_ended || !json_unsigned(json_member(line, "durationMs")))
                return std::nullopt;
            has_turn_ended = true;
            continue;
        }
        // Once the end has been read, a further assistant record up to the window's end
        // contradicts a finished turn. One stamped later belongs to later work and is skipped
        // below.
        if (has_turn_ended && time <= window.end_ms)
            return std::nullopt;
        auto const* message = json_member(line, "message");
        auto const* id = message ? json_member(*message, "id") : nullptr;
        if (!id || !id->is_string())
            return std::nullopt;
        // Records after the window need an id but no usage. Those before it go on and are stored
        // as known messages.
        if (time > window.end_ms)
            continue;
        auto const* usage = json_member(*message, "usage");
        if (!usage)
            return std::nullopt;
        auto const counters = read_usage_counters(
            *usage, "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens");
        if (!counters)
            return std::nullopt;
        auto const& key = id->get_ref<std::string const&>();
        // Several records can carry the same message id and usage, and the message counts once:
        // three records of one id with 100 output tokens add 100, not 300. Differing counters
        // under one id fail the log.
        if (auto known = messages.find(key); known != messages.end()) {
            if (known->second.counters != *counters)
                return std::nullopt;
            continue;
        }
        // The time is already known to be at most the window's end, so comparing with the start
        // completes the window test.
        messages.emplace(key, Message { time > window.start_ms, *counters });
    }
    UsageCounters sum;
    bool is_any_counted = false;
    for (auto const& [id, message] : messages) {
        if (!message.is_counted)
            continue;
        is_any_counted = true;
        if (!add(sum, message.counters))
            return std::nullopt;
    }
    // A turn end without a new message in the window, or messages without an end, is no finished
    // turn.
    if (!has_turn_ended || !is_any_counted)
        return std::nullopt;
    return sum;
}

// Codex counters: uncached input, output, cached read, cached write.
std::optional<UsageCounters> codex_sample(Value const& payload)
{
    auto const* totals = nested(payload, "info", "total_token_usage");
    auto const raw = totals ? read_usage_counters(
                         *totals, "input_tokens", "output_tokens", "cached_input_tokens", "cache_write_input_tokens")
                            : std::nullopt;
    if (!raw)
        return std::nullopt;
    // The recorded input includes the cached tokens, so both cached counts are taken out: input
    // 1000 with 600 read and 100 written leaves 300 uncached. Cached counts larger than the input
    // fail the sample instead of wrapping.
    std::uint64_t uncached = 0;
    if (__builtin_sub_overflow(raw->input_tokens, raw->cached_read_tokens, &uncached)
        || __builtin_sub_overflow(uncached, raw->cached_write_tokens, &uncached))
        return std::nullopt;
    return UsageCounters { uncached, raw->output_tokens, raw->cached_read_tokens, raw->cached_write_tokens };
}

// Compares counter by counter: one smaller counter makes it false, however large the others are.
bool is_at_least(UsageCounters const& value, UsageCounters const& floor)
{
    return value.input_tokens >= floor.input_tokens && value.output_tokens >= floor.output_tokens
        && value.cached_read_tokens >= floor.cached_read_tokens
        && value.cached_write_tokens >= floor.cached_write_tokens;
}

std::optional<UsageCounters> account_codex(
    std::span<Value const> lines, std::string_view session_id, std::filesystem::path const& cwd, UsageWindow window)
{
    if (lines.empty())
        return std::nullopt;
    auto const& meta = lines.front();
    auto const* meta_cwd = nested(meta, "payload", "cwd");
    auto const started = timestamp_of(meta);
    // The first line must identify the session and its folder. A session that started after the
    // window's end cannot contain the turn. The order of the tests matters, as the cast needs a
    // time that is not negative.
    if (!is_json_text(json_member(meta, "type"), "session_meta")
        || !is_json_text(nested(meta, "payload", "id"), session_id) || !meta_cwd || !paths_refer_to_same(*meta_cwd, cwd)
        || started < 0 || static_cast<std::uint64_t>(started) > window.end_ms)
        return std::nullopt;
    auto last_time = static_cast<std::uint64_t>(started);
    std::optional<std::string> turn_id;
    bool is_complete = false;
    // Both start at zero, so a log with no sample before the window charges the turn with its
    // whole count, and the first sample passes the comparison with `previous`.
    UsageCounters baseline;
    UsageCounters previous;
    std::optional<UsageCounters> latest;
    for (auto const& line : lines.subspan(1)) {
        auto const* type = json_member(line, "type");
        // A second header fails the log wherever it stands, even past the window.
        if (is_json_text(type, "session_meta"))
            return std::nullopt;
        if (!is_json_text(type, "event_msg"))
            continue;
        auto const* payload = json_member(line, "payload");
        auto const* event = payload ? json_member(*payload, "type") : nullptr;
        if (!event || !event->is_string())
            return std::nullopt;
        auto const& kind = event->get_ref<std::string const&>();
        // Only these three kinds affect the result, so other events need no readable time.
        if (kind != "task_started" && kind != "task_complete" && kind != "token_count")
            continue;
        auto const stamped = timestamp_of(line);
        if (stamped < 0)
            return std::nullopt;
        auto const time = static_cast<std::uint64_t>(stamped);
        if (time > window.end_ms)
            continue;
        // An event stamped exactly at the window's start fails the log instead of being put on
        // either side. Times must not go backwards either, since the baseline has to be the last
        // sample before the turn and `latest` the last one within it.
        if (time == window.start_ms || time < last_time)
            return std::nullopt;
        last_time = time;
        bool const is_inside = time > window.start_ms;
        auto const* event_turn = json_member(*payload, "turn_id");
        if (kind == "task_started") {
            if (!is_inside)
                continue;
            // A second start in the window fails, whether or not the first task has completed.
            if (turn_id || !event_turn || !event_turn->is_string())
                return std::nullopt;
            turn_id = event_turn->get<std::string>();
        } else if (kind == "task_complete") {
            if (!is_inside)
                continue;
            // The completion must name the turn that started; an end without a start or a second
            // end fails.
            if (is_complete || !turn_id || !is_json_text(event_turn, *turn_id))
                return std::nullopt;
            is_complete = true;
        } else {
            auto const* info = json_member(*payload, "info");
            // An event without counters is passed over, but only after its time has been checked
            // and recorded.
            if (!info || info->is_null())
                continue;
            // Counters inside the window must fall between the task's start and its completion,
            // otherwise they cannot be assigned to this turn.
            if (is_inside && (!turn_id || is_complete))
                return std::nullopt;
            auto const sample = codex_sample(*payload);
            // Cumulative counters may not fall. If they restarted, the difference from the
            // baseline would mean nothing.
            if (!sample || !is_at_least(*sample, previous))
                return std::nullopt;
            previous = *sample;
            if (is_inside)
                latest = *sample;
            else
                baseline = *sample;
        }
    }
    // The check against the baseline keeps the subtractions below from wrapping, and a turn with
    // no growth at all fails. For input, output, cached read and cached write, a baseline of 100,
    // 20, 300, 0 and a latest sample of 150, 50, 700, 0 give 50, 30, 400, 0.
    if (!is_complete || !latest || !is_at_least(*latest, baseline) || *latest == baseline)
        return std::nullopt;
    return UsageCounters { latest->input_tokens - baseline.input_tokens, latest->output_tokens - baseline.output_tokens,
        latest->cached_read_tokens - baseline.cached_read_tokens,
        latest->cached_write_tokens - baseline.cached_write_tokens };
}

// Neither session nor folder is checked here; for a scanned log is_kimi_session has done that from
// the state file.
std::optional<UsageCounters> account_kimi(std::span<Value const> lines, UsageWindow window)
{
    bool has_prompt = false;
    bool has_ended = false;
    bool has_usage = false;
    UsageCounters sum;
    for (auto const& line : lines) {
        if (!is_json_text(json_member(line, "agentId"), "main"))
            continue;
        auto const* type = json_member(line, "type");
        if (!type || !type->is_string())
            return std::nullopt;
        auto const& kind = type->get_ref<std::string const&>();
        if (kind != "turn.prompt" && kind != "usage.record" && kind != "turn.ended")
            continue;
        // The time is a plain unsigned number here, compared directly with the window, not a date
        // text.
        auto const recorded_time = json_unsigned(json_member(line, "time"));
        if (!recorded_time)
            return std::nullopt;
        auto const time = *recorded_time;
        if (!window.holds(time))
            continue;
        if (kind == "turn.prompt") {
            // A second prompt in the window fails the log even when the first turn has ended.
            if (has_prompt)
                return std::nullopt;
            has_prompt = true;
        } else if (kind == "turn.ended") {
            // An end read before the prompt belongs to an earlier turn and leaves the flag false.
            // A repeated end changes nothing.
            has_ended = has_ended || has_prompt;
        } else {
            // Usage before the prompt, after the end or of another scope is left out of the sum
            // without failing the log.
            if (!has_prompt || has_ended || !is_json_text(json_member(line, "usageScope"), "turn"))
                continue;
            auto const* usage = json_member(line, "usage");
            auto const counters = usage
                ? read_usage_counters(*usage, "inputOther", "output", "inputCacheRead", "inputCacheCreation")
                : std::nullopt;
            if (!counters || !add(sum, *counters))
                return std::nullopt;
            has_usage = true;
        }
    }
    // `has_ended` can be true only after a prompt, so the prompt needs no test of its own.
    if (!has_usage || !has_ended)
        return std::nullopt;
    return sum;
}

}

bool paths_refer_to_same(Value const& recorded, std::filesystem::path const& session_path)
{
    if (!recorded.is_string())
        return false;
    std::filesystem::path const path(recorded.get_ref<std::string const&>());
    if (path == session_path)
        return true;
    // A relative path would be resolved against the process's current folder, which says nothing
    // about the session.
    if (!path.is_absolute())
        return false;
    std::error_code error;
    // Resolving needs both paths to exist, so a deleted folder can match only by the plain
    // comparison above. A link recorded as the folder matches the real folder it leads to.
    auto const resolved = std::filesystem::canonical(path, error);
    if (error)
        return false;
    auto const session_resolved = std::filesystem::canonical(session_path, error);
    if (error)
        return false;
    return resolved == session_resolved;
}

std::optional<std::uint64_t> rfc3339_to_unix_ms(Value const& value)
{
    if (!value.is_string())
        return std::nullopt;
    auto const parsed = common::parse_rfc3339_unix_ms(value.get_ref<std::string const&>());
    if (!parsed || *parsed < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*parsed);
}

std::optional<UsageCounters> read_usage_counters(Value const& object, std::string_view input, std::string_view output,
    std::string_view cached_read, std::string_view cached_write)
{
    auto const first = json_unsigned(json_member(object, input));
    auto const second = json_unsigned(json_member(object, output));
    if (!first || !second)
        return std::nullopt;
    UsageCounters counters { *first, *second, 0, 0 };
    // Each pair holds a pointer into `counters`, so writing through the copied pair fills the
    // result. An absent member keeps its 0, while one that is present but unreadable fails the
    // whole read.
    for (auto [name, slot] : { std::pair { cached_read, &counters.cached_read_tokens },
             std::pair { cached_write, &counters.cached_write_tokens } }) {
        auto const* value = json_member(object, name);
        if (!value)
            continue;
        auto const number = json_unsigned(value);
        if (!number)
            return std::nullopt;
        *slot = *number;
    }
    return counters;
}

std::optional<UsageCounters> account_native_usage(NativeUsageKind kind, std::span<Value const> lines,
    std::string_view session_id, std::filesystem::path const& cwd, UsageWindow window)
{
    switch (kind) {
    case NativeUsageKind::Claude:
        return account_claude(lines, session_id, cwd, window);
    case NativeUsageKind::Codex:
        return account_codex(lines, session_id, cwd, window);
    case NativeUsageKind::Kimi:
        return account_kimi(lines, window);
    }
    // Reached only for a value outside the named kinds.
    return std::nullopt;
}

}
