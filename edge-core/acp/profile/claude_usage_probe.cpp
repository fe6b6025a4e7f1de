/*
 * Asks a short-lived Claude process for its plan usage over a line-based JSON exchange and turns
 * the answer into LimitWindow records. start_claude_usage_probe owns the process and its pipes,
 * exchange_usage talks to it under one time limit, and evaluate_claude_usage_reply runs on a
 * copied JSON value after the process has been stopped. Window ids tie the evaluation together:
 * windows are built first, then warning marks are matched to them by id.
 * claude_rate_limit_from_update is a separate path that needs no process and builds the same kind
 * of record from a session update.
 */
#include "edge-core/acp/profile/claude_usage_probe.h"

#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/json/json_reader.h"
#include "common/logging/logging.h"
#include "common/process/child_async.h"
#include "common/text/utf8.h"
#include "common/time/clock.h"
#include "common/time/rfc3339.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// The logger is looked up on the first call and the reference kept; the language makes that first
// call thread-safe, so probes running at once may share it.
auto& usage_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::profile::claude::usage");
    return log;
}

// Each request must stay on one line ending in "\n". Both go out together, without waiting for the
// first answer, and exchange_usage recognises the second answer by the id "zarn-usage", so the two
// spellings must match.
constexpr std::string_view control_requests
    = "{\"type\":\"control_request\",\"request_id\":\"zarn-initialize\",\"request\":{\"subtype\":\"initialize\"}}\n"
      "{\"type\":\"control_request\",\"request_id\":\"zarn-usage\",\"request\":{\"subtype\":\"get_usage\","
      "\"skip_behaviors\":true}}\n";

// Accepts a null pointer, so a json_member result can be passed directly. A missing, non-numeric,
// non-finite or negative value gives none, while 130 becomes 100.
std::optional<double> percent(Value const* value)
{
    if (!value || !value->is_number())
        return std::nullopt;
    auto const number = value->get<double>();
    if (!std::isfinite(number) || number < 0)
        return std::nullopt;
    return std::min(number, 100.0);
}

// The trimmed slug of a display name, or none when it is empty or longer than 32 bytes.
std::optional<std::string> scope_slug(Value const* display_name)
{
    if (!display_name || !display_name->is_string())
        return std::nullopt;
    // The slug turns spaces and punctuation into "_", so trimming underscores also trims those: "
    // Opus 4.5 " becomes "_opus_4_5_" and then "opus_4_5".
    auto slug = model_scope_slug(display_name->get_ref<std::string const&>());
    auto const first = slug.find_first_not_of('_');
    if (first == std::string::npos)
        return std::nullopt;
    slug = slug.substr(first, slug.find_last_not_of('_') - first + 1);
    // The length is measured after trimming; exactly 32 bytes still pass.
    if (slug.size() > 32)
        return std::nullopt;
    return slug;
}

// Reads the tool's output line by line, through a buffer, up to a total byte cap.
class CappedLineReader {
public:
    // The stream is held by reference and must outlive the reader. buffer_bytes bounds a single
    // read, while cap bounds the sum of all reads, line ends included.
    CappedLineReader(boost::asio::posix::stream_descriptor& stream, std::size_t buffer_bytes, std::size_t cap)
        : stream_(stream)
        , buffer_(buffer_bytes)
        , remaining_(cap)
    {
    }

    // The next line without its "\n" or "\r\n"; none at the end of output, a read error or the cap.
    boost::asio::awaitable<std::optional<std::string>> next_line()
    {
        for (;;) {
            // Text already received is served first, since one read can bring several lines; a
            // line split over several reads collects in pending_ until its "\n" arrives.
            if (auto const end = pending_.find('\n'); end != std::string::npos) {
                auto line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.ends_with('\r'))
                    line.pop_back();
                co_return line;
            }
            // Tested only after the search for "\n", so complete lines already in pending_ are
            // still handed out once the cap is used up or the stream has ended.
            if (remaining_ == 0 || is_finished_)
                break;
            // Never asks for more than the cap leaves: with 10 bytes remaining and a 4096-byte
            // buffer, at most 10 are read, so the subtraction below cannot wrap.
            auto const wanted = std::min(buffer_.size(), remaining_);
            boost::system::error_code error;
            auto const count = co_await stream_.async_read_some(boost::asio::buffer(buffer_.data(), wanted),
                boost::asio::redirect_error(boost::asio::use_awaitable, error));
            // Asio reports the end of a stream as an error, so a normal end and a failed read are
            // handled alike. The flag keeps later calls from reading again.
            if (error || count == 0) {
                is_finished_ = true;
                break;
            }
            remaining_ -= count;
            pending_.append(buffer_.data(), count);
        }
        // What remains has no "\n". It is returned once as the last line, even when the cap cut it
        // short, and the next call gives none.
        if (pending_.empty())
            co_return std::nullopt;
        auto line = std::move(pending_);
        // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise the
        // next call might find text in it.
        pending_.clear();
        if (line.ends_with('\r'))
            line.pop_back();
        co_return line;
    }

private:
    boost::asio::posix::stream_descriptor& stream_;
    std::vector<char> buffer_;
    std::size_t remaining_;
    std::string pending_;
    bool is_finished_ = false;
};

// Sends the two control requests and reads up to the answer for "zarn-usage": its reply (null
// when the answer has none), or none.
boost::asio::awaitable<std::optional<Value>> exchange_usage(
    boost::asio::posix::stream_descriptor& input, boost::asio::posix::stream_descriptor& output, ProbeLimits limits)
{
    boost::system::error_code error;
    // async_write completes only when both requests are fully written or an error occurs, so
    // partial writes need no handling here.
    co_await boost::asio::async_write(input, boost::asio::buffer(control_requests.data(), control_requests.size()),
        boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (error)
        co_return std::nullopt;
    CappedLineReader reader(output, limits.claude_read_buffer_bytes, limits.claude_output_bytes);
    for (;;) {
        auto line = co_await reader.next_line();
        // Invalid UTF-8 ends the exchange, whereas valid text that is not JSON, such as a stray
        // message, is merely skipped below.
        if (!line || !common::text::is_valid_utf8(*line))
            co_return std::nullopt;
        auto parsed = common::json::parse(*line);
        if (!parsed)
            continue;
        auto const* response = json_member(*parsed, "response");
        // Skips the answer to "zarn-initialize" and other messages. The number of skipped lines is
        // bounded by the reader's byte cap, and the waiting time by the caller's timeout.
        if (!is_json_text(json_member(*parsed, "type"), "control_response") || !response
            || !is_json_text(json_member(*response, "request_id"), "zarn-usage"))
            continue;
        if (!is_json_text(json_member(*response, "subtype"), "success"))
            co_return std::nullopt;
        auto const* reply = json_member(*response, "response");
        // The reply points into parsed, which dies with this iteration, so it is copied. A null
        // Value still counts as an answer: the caller then does not log a missing reply.
        co_return reply ? *reply : Value(nullptr);
    }
}

}

// Works by code point rather than byte, so a multi-byte character yields a single "_": "Élan 2"
// becomes "_lan_2". Underscores at the ends are kept here; scope_slug trims them.
std::string model_scope_slug(std::string_view text)
{
    std::string slug;
    while (!text.empty()) {
        auto const [code_point, length] = common::text::next_code_point(text);
        text.remove_prefix(length);
        if (code_point >= 'A' && code_point <= 'Z')
            slug += static_cast<char>(code_point - 'A' + 'a');
        else if ((code_point >= 'a' && code_point <= 'z') || (code_point >= '0' && code_point <= '9'))
            slug += static_cast<char>(code_point);
        else
            slug += '_';
    }
    return slug;
}

std::optional<LimitWindow> parse_claude_limit_entry(Value const& entry, std::string_view id, std::uint64_t now_ms)
{
    if (!entry.is_object())
        return std::nullopt;
    auto const used = percent(json_member(entry, "utilization"));
    auto const* locked_reason = json_member(entry, "locked_reason");
    // Any non-null locked_reason counts as a lock, whatever its type or text.
    bool const is_locked = locked_reason && !locked_reason->is_null();
    std::optional<std::uint64_t> reset;
    if (auto const* resets_at = json_member(entry, "resets_at"); resets_at && resets_at->is_string()) {
        auto const parsed = common::parse_rfc3339_unix_ms(resets_at->get_ref<std::string const&>());
        // A time before 1970 is ignored, because the cast would wrap it to a huge unsigned value.
        if (parsed && *parsed >= 0)
            reset = static_cast<std::uint64_t>(*parsed);
    }
    bool const has_reset_passed = reset && now_ms >= *reset;
    // An entry with a usage figure is dropped only once its reset has passed; one without a figure
    // must be locked as well. With reset 1000, now 999 keeps a window at 40 percent and now 1000
    // drops it. An unknown reset never counts as passed.
    if (used ? has_reset_passed : (!is_locked || has_reset_passed))
        return std::nullopt;
    auto const duration = limit_window_duration(id);
    // A lock blocks the window even at 20 percent. Warning is never set here; it comes from the
    // marks in evaluate_claude_usage_reply.
    return LimitWindow { .id = std::string(id),
        .label = limit_window_label(id, duration),
        .used_percent = used,
        .resets_at_ms = reset,
        .duration_mins = duration,
        .state = (used && *used >= 100) || is_locked ? LimitState::Blocked : LimitState::Ok };
}

std::optional<ProfileLimits> evaluate_claude_usage_reply(Value const& reply, std::uint64_t now_ms)
{
    auto const* available = json_member(reply, "rate_limits_available");
    auto const* limits = json_member(reply, "rate_limits");
    if (!available || !available->is_boolean() || !available->get<bool>() || !limits)
        return std::nullopt;
    std::vector<LimitWindow> windows;
    // Prevents duplicate ids among the scoped windows: a display name "Opus" gives
    // "seven_day_opus", which is skipped if the fixed entry of that id was kept. An entry that was
    // dropped does not reserve its id.
    auto const is_kept = [&](std::string_view id) {
        return std::ranges::any_of(windows, [&](LimitWindow const& window) { return window.id == id; });
    };
    for (auto const* id : { "five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet" }) {
        if (auto const* entry = json_member(*limits, id)) {
            if (auto window = parse_claude_limit_entry(*entry, id, now_ms))
                windows.push_back(std::move(*window));
        }
    }
    if (auto const* scoped = json_member(*limits, "model_scoped"); scoped && scoped->is_array()) {
        for (auto const& element : *scoped) {
            auto const* name = json_member(element, "display_name");
            if (!name || !name->is_string())
                continue;
            auto const slug = scope_slug(name);
            if (!slug)
                continue;
            auto const id = "seven_day_" + *slug;
            if (is_kept(id))
                continue;
            if (auto window = parse_claude_limit_entry(element, id, now_ms))
                windows.push_back(std::move(*window));
        }
    }
    // This window is added even without a utilization figure, and its state depends on
    // spend_limit_reached alone: 100 percent without that flag stays Ok.
    if (auto const* extra = json_member(*limits, "extra_usage")) {
        auto const* enabled = json_member(*extra, "is_enabled");
        if (enabled && enabled->is_boolean() && enabled->get<bool>()) {
            auto const* reached = json_member(*extra, "spend_limit_reached");
            bool const is_reached = reached && reached->is_boolean() && reached->get<bool>();
            windows.push_back(LimitWindow { .id = "overage",
                .label = "extra usage",
                .used_percent = percent(json_member(*extra, "utilization")),
                .state = is_reached ? LimitState::Blocked : LimitState::Ok });
        }
    }
    // Must run after all windows are built, since marks only change windows already in the list; a
    // mark whose window is absent has no effect.
    if (auto const* marks = json_member(*limits, "limits"); marks && marks->is_array()) {
        for (auto const& mark : *marks) {
            auto const* severity = json_member(mark, "severity");
            // Any severity text other than "normal" leads to the same Warning.
            if (!severity || !severity->is_string() || severity->get_ref<std::string const&>() == "normal")
                continue;
            std::optional<std::string> id;
            if (is_json_text(json_member(mark, "kind"), "session")) {
                id = "five_hour";
            } else if (is_json_text(json_member(mark, "kind"), "weekly_all")) {
                id = "seven_day";
            } else if (is_json_text(json_member(mark, "kind"), "weekly_scoped")) {
                auto const* scope = json_member(mark, "scope");
                auto const* model = scope ? json_member(*scope, "model") : nullptr;
                // Built through scope_slug like the scoped windows above, so the same display name
                // gives the same id.
                if (auto slug = scope_slug(model ? json_member(*model, "display_name") : nullptr))
                    id = "seven_day_" + *slug;
            }
            if (!id)
                continue;
            for (auto& window : windows) {
                // Only Ok is raised to Warning, so a mark cannot weaken a Blocked window.
                if (window.id == *id && window.state == LimitState::Ok)
                    window.state = LimitState::Warning;
            }
        }
    }
    if (windows.empty())
        return std::nullopt;
    return ProfileLimits { .limits = std::move(windows), .observed_at_ms = now_ms };
}

// Takes no current time, so a window whose reset has already passed is still returned, unlike in
// parse_claude_limit_entry.
std::optional<LimitWindow> claude_rate_limit_from_update(Value const& update)
{
    auto const* meta = json_member(update, "_meta");
    auto const* record = meta ? json_member(*meta, "_claude/rateLimit") : nullptr;
    if (!record || !record->is_object())
        return std::nullopt;
    auto const* type = json_member(*record, "rateLimitType");
    constexpr std::string_view known[]
        = { "five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet", "seven_day_overage_included", "overage" };
    if (!type || !type->is_string() || std::ranges::find(known, type->get_ref<std::string const&>()) == std::end(known))
        return std::nullopt;
    auto const& id = type->get_ref<std::string const&>();
    std::optional<LimitState> state;
    if (is_json_text(json_member(*record, "status"), "allowed"))
        state = LimitState::Ok;
    else if (is_json_text(json_member(*record, "status"), "allowed_warning"))
        state = LimitState::Warning;
    else if (is_json_text(json_member(*record, "status"), "rejected"))
        state = LimitState::Blocked;
    // A recognised status is required, while utilization and the reset time may be missing or
    // malformed and are then left empty.
    if (!state)
        return std::nullopt;
    std::optional<double> used;
    if (auto const* utilization = json_member(*record, "utilization"); utilization && utilization->is_number()) {
        auto const fraction = utilization->get<double>();
        // Here utilization is a fraction, not a percentage as in the usage reply. It is rounded to
        // one decimal: 0.4567 gives 456.7, rounds to 457 and ends as 45.7; 1.2 is capped to 100.
        if (std::isfinite(fraction) && fraction >= 0)
            used = std::round(std::min(fraction, 1.0) * 1000) / 10;
    }
    std::optional<std::uint64_t> reset;
    if (auto const* resets_at = json_member(*record, "resetsAt"); resets_at && resets_at->is_number()) {
        auto const seconds = resets_at->get<double>();
        if (std::isfinite(seconds) && seconds > 0) {
            auto const milliseconds = seconds * 1000;
            // resetsAt is in seconds, so 1.5 becomes 1500. As a double the literal is 2^64, and
            // converting a value that large to uint64_t is undefined, hence the saturation.
            reset = milliseconds >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(milliseconds);
        }
    }
    auto const duration = limit_window_duration(id);
    return LimitWindow { .id = id,
        .label = limit_window_label(id, duration),
        .used_percent = used,
        .resets_at_ms = reset,
        .duration_mins = duration,
        .state = *state };
}

boost::asio::awaitable<std::optional<ProfileLimits>> start_claude_usage_probe(
    ProbeContext context, common::process::SpawnOptions command)
{
    command.stdin_mode = common::process::Stdio::Pipe;
    command.stdout_mode = common::process::Stdio::Pipe;
    // Error output is discarded rather than piped: nobody would drain such a pipe, and a full one
    // could stall the tool.
    command.stderr_mode = common::process::Stdio::Null;
    command.environment_additions.emplace_back("DISABLE_AUTOUPDATER", "1");
    auto& runtime = *context.runtime;
    auto contained = contain_probe_process(std::move(command), runtime);
    if (!contained) {
        ZARN_LOG_DEBUG(usage_log(), "acp: the Claude usage probe did not start: {}", contained.error());
        co_return std::nullopt;
    }
    // Refers into the object that contained owns, so it must not be used after the reset below.
    auto& tree = **contained;
    auto input = common::process::take_stdin_stream(tree.child(), runtime.executor());
    auto output = common::process::take_stdout_stream(tree.child(), runtime.executor());
    std::optional<Value> reply;
    if (input && output) {
        auto exchange = exchange_usage(*input, *output, context.limits);
        // The exchange holds references to input and output, which therefore live outside it.
        // bounded is empty on a timeout; its inner value is empty when the exchange itself found
        // no answer.
        auto bounded = co_await common::async::with_timeout(context.limits.overall_limit, std::move(exchange));
        if (bounded)
            reply = std::move(*bounded);
    }
    if (!reply)
        ZARN_LOG_DEBUG(usage_log(), "acp: the Claude CLI gave no usage reply");
    // Both pipes close before the wait: end of input tells the tool that no more requests follow,
    // giving it the chance to exit by itself.
    if (input)
        input->close();
    if (output)
        output->close();
    (void)co_await tree.wait_for_exit(context.limits.claude_exit_wait);
    // Runs whatever the wait returned, so each started process passes through here before the
    // result is evaluated.
    co_await stop_probe_process(tree, context.limits.stop_wait);
    contained->reset();
    if (!reply)
        co_return std::nullopt;
    // The clock is read after the shutdown, so windows that reset while the probe ran are dropped
    // too.
    co_return evaluate_claude_usage_reply(*reply, unix_time_ms_now(*context.clock));
}

}
