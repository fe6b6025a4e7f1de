/*
 * Finds out the login state of a Kimi profile by running the tool's web interface and asking it
 * over local HTTP. The tool's output is read until one line yields a port and a token, and both
 * then go into the blocking requests on the transfer pool. Each step hands on an empty optional
 * when it fails, and the entry point turns that into the unknown status. Once the tool has
 * started, every path leads through stopping it before the status is returned.
 */
#include "edge-core/acp/profile/kimi_status_probe.h"

#include "common/async/async_mutex.h"
#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/async/timeout.h"
#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/process/child_async.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

constexpr std::string_view address_marker = "http://127.0.0.1:";
constexpr std::string_view token_marker = "/#token=";

// Accepts decimal digits after one optional plus sign, so "+8080" gives 8080. Zero is refused,
// since it is not a port one can connect to.
std::optional<std::uint16_t> announced_port(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the value is at most 65535 before the next multiplication
        // and cannot overflow, however long the text is.
        if (value > 65'535)
            return std::nullopt;
    }
    if (value == 0 || value > 65'535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The token runs to the first whitespace, which also cuts off a carriage return before the
// newline. A foreign character refuses the whole token instead of shortening it: "abc def" gives
// "abc", but "abc.def" gives none.
std::optional<std::string> announced_token(std::string_view rest)
{
    auto const end = std::ranges::find_if(rest, [](char c) { return common::text::is_ascii_whitespace(c); });
    std::string_view const token(rest.begin(), end);
    if (token.empty() || token.size() > 256)
        return std::nullopt;
    bool const is_clean = std::ranges::all_of(token, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!is_clean)
        return std::nullopt;
    return std::string(token);
}

// The object "data" of a usable answer to GET /api/v1/{path}.
std::optional<Value> kimi_api_get(common::http::HttpClient const& client, ProbeLimits const& limits, std::uint16_t port,
    std::string const& token, std::string_view path)
{
    common::http::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/api/v1/{}", port, path);
    request.headers.push_back({ "Authorization", "Bearer " + token });
    request.timeouts.total_timeout = limits.kimi_request_limit;
    request.max_body_bytes = limits.kimi_body_bytes;
    auto response = client.perform(request);
    // Transport errors, other statuses and malformed bodies all give the same empty result, so
    // callers cannot tell them apart.
    if (!response || response->status != 200)
        return std::nullopt;
    auto parsed = common::json::parse(response->body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    // The body carries a result code of its own: even a 200 answer is usable only when "code" is
    // the integer 0 and "data" is an object.
    auto const* code = json_member(*parsed, "code");
    auto const* data = json_member(*parsed, "data");
    if (!code || !code->is_number_integer() || code->get<std::int64_t>() != 0 || !data || !data->is_object())
        return std::nullopt;
    return *data;
}

// Reads the tool's output until it announces its interface.
boost::asio::awaitable<std::optional<KimiAnnouncement>> read_announcement(
    boost::asio::posix::stream_descriptor& output, ProbeLimits limits)
{
    std::string buffer;
    std::vector<char> chunk(limits.kimi_read_chunk_bytes);
    for (;;) {
        boost::system::error_code error;
        auto const count = co_await output.async_read_some(
            boost::asio::buffer(chunk), boost::asio::redirect_error(boost::asio::use_awaitable, error));
        // The limit is tested before appending, so the buffer never grows past it. The end of the
        // output also ends the wait.
        if (error || count == 0 || buffer.size() + count > limits.kimi_announcement_bytes)
            co_return std::nullopt;
        buffer.append(chunk.data(), count);
        // A read can end in the middle of a multi-byte character, so the search waits until
        // further bytes complete it.
        if (!common::text::is_valid_utf8(buffer))
            continue;
        if (auto found = find_kimi_announcement(buffer))
            co_return found;
    }
}

// The announcement, then the web API's answer on the transfer pool.
boost::asio::awaitable<std::optional<ProfileStatus>> announce_and_ask(
    boost::asio::posix::stream_descriptor& output, ProbeContext context)
{
    auto announcement = co_await read_announcement(output, context.limits);
    if (!announcement)
        co_return std::nullopt;
    // The job holds its own copies and a share of the client, so it stays valid if this coroutine
    // ends before the blocking requests do.
    auto ask = [http = context.http, limits = context.limits, announcement = std::move(*announcement)] {
        return kimi_status_task(*http, limits, announcement.port, announcement.token);
    };
    auto asked = co_await common::async::spawn_blocking(context.runtime->transfer_executor(), std::move(ask));
    if (!asked)
        co_return std::nullopt;
    co_return std::move(*asked);
}

}

std::optional<KimiAnnouncement> find_kimi_announcement(std::string_view output)
{
    for (;;) {
        auto const end = output.find('\n');
        // A last line without its newline is not searched, because its token may still be growing:
        // "#token=ab" could be followed by "cd" in the next read.
        if (end == std::string_view::npos)
            return std::nullopt;
        auto const line = output.substr(0, end);
        output.remove_prefix(end + 1);
        auto const address = line.find(address_marker);
        if (address == std::string_view::npos)
            continue;
        auto const after_address = line.substr(address + address_marker.size());
        auto const marker = after_address.find(token_marker);
        if (marker == std::string_view::npos)
            continue;
        // The whole text between the markers must be the port, so a path in between makes it
        // unusable. Such a line is skipped and the search goes on.
        auto const port = announced_port(after_address.substr(0, marker));
        auto token = announced_token(after_address.substr(marker + token_marker.size()));
        if (port && token)
            return KimiAnnouncement { *port, std::move(*token) };
    }
}

// Asks for the user first. The second request is made only when that answer is an error without a
// status of its own.
std::optional<ProfileStatus> kimi_status_task(
    common::http::HttpClient const& client, ProbeLimits const& limits, std::uint16_t port, std::string const& token)
{
    auto user = kimi_api_get(client, limits, port, token, "oauth/userinfo");
    if (!user)
        return std::nullopt;
    if (is_json_text(json_member(*user, "kind"), "ok")) {
        auto const* info = json_member(*user, "userInfo");
        // The user id is what proves the login; email and plan may be missing. An "ok" answer
        // without an id falls through to the next test and gives no status.
        if (info && info->is_object() && profile_text_value(json_member(*info, "userId"))) {
            return ProfileStatus { .state = "authenticated",
                .email = profile_text_value(json_member(*info, "email")),
                .plan = profile_text_value(json_member(*info, "userLevelName")) };
        }
    }
    if (!is_json_text(json_member(*user, "kind"), "error"))
        return std::nullopt;
    auto const* status = json_member(*user, "status");
    // Only 401 and 403 say that a login is needed. Another status, such as 500, says nothing about
    // the login, so the result stays open.
    if (status) {
        bool const is_denied
            = status->is_number_integer() && (status->get<std::int64_t>() == 401 || status->get<std::int64_t>() == 403);
        if (is_denied)
            return ProfileStatus { .state = "login_required" };
        return std::nullopt;
    }
    auto auth = kimi_api_get(client, limits, port, token, "auth");
    auto const* provider = auth ? json_member(*auth, "managed_provider") : nullptr;
    if (!provider)
        return std::nullopt;
    // A null provider is an answer, namely that no login exists, whereas a missing member above is
    // no answer at all.
    if (provider->is_null())
        return ProfileStatus { .state = "login_required" };
    bool const is_signed_out = is_json_text(json_member(*provider, "name"), "managed:kimi-code")
        && (is_json_text(json_member(*provider, "status"), "revoked")
            || is_json_text(json_member(*provider, "status"), "unauthenticated"));
    if (is_signed_out)
        return ProfileStatus { .state = "login_required" };
    // A provider that does not look signed out is not reported as authenticated either, because
    // the user request has failed to name anyone.
    return std::nullopt;
}

// g++ 12 reports a false -Wmismatched-new-delete on this coroutine's frame (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<ProfileStatus> start_kimi_status_probe(
    ProbeContext context, common::process::SpawnOptions command)
{
    // Kimi tools share their profile's web state; one probe at a time keeps them apart.
    static common::async::AsyncMutex probe_lock;
    // Taken before the time limit starts, so waiting for another probe does not use up this one's
    // limit. The guard lives until the coroutine ends.
    auto guard = co_await probe_lock.lock();
    command.stdin_mode = common::process::Stdio::Null;
    command.stdout_mode = common::process::Stdio::Pipe;
    command.stderr_mode = common::process::Stdio::Null;
    // Removals apply to the inherited environment only, so a FORCE_COLOR the caller added goes too.
    std::erase_if(command.environment_additions, [](auto const& pair) { return pair.first == "FORCE_COLOR"; });
    command.environment_removals.emplace_back("FORCE_COLOR");
    command.environment_additions.emplace_back("KIMI_CODE_NO_AUTO_UPDATE", "1");
    // Colour codes next to the address would end up inside the port or token text and make the
    // announcement unusable.
    command.environment_additions.emplace_back("NO_COLOR", "1");
    auto& runtime = *context.runtime;
    auto contained = contain_probe_process(std::move(command), runtime);
    if (!contained)
        co_return ProfileStatus::unknown();
    auto& tree = **contained;
    auto output = common::process::take_stdout_stream(tree.child(), runtime.executor());
    auto status = ProfileStatus::unknown();
    if (output) {
        auto conversation = announce_and_ask(*output, context);
        // The outer result is empty when the time runs out and the inner one when the tool gave no
        // usable answer; both leave the status unknown.
        auto bounded = co_await common::async::with_timeout(context.limits.overall_limit, std::move(conversation));
        if (bounded && *bounded)
            status = std::move(**bounded);
    }
    // Reached even when the output stream could not be taken, since the tool is already running by
    // then.
    co_await stop_probe_process(tree, context.limits.stop_wait);
    // The reference tree points into this object and must not be used from here on.
    contained->reset();
    co_return status;
}

#pragma GCC diagnostic pop

}
