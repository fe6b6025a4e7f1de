/*
 * Turns a method, address, headers and body into one guarded HTTP transfer, and its outcome into a
 * value or an error text. send, request_text and request_bytes all go through request, where
 * prepare finishes the checks on the arguments before perform starts the transfer. The guard acts
 * at three moments: on the address up front, on a redirect's Location, and on the peer's numeric
 * address. The last two are callbacks stored in the request, and they read the policy slot when
 * they run. All transfers share one connection pool, made under a mutex on first use.
 */
#include "desktop/brand/brand_net_client.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <new>

#include "common/http/http_client.h"
#include "common/http/http_connection_pool.h"
#include "common/http/http_header.h"
#include "common/http/http_multi.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/url/url.h"
#include "desktop/brand/brand_net.h"

namespace zarn::desktop {

namespace http = common::http;

namespace {

constexpr std::string_view bad_method = "brand_net: bad method: invalid HTTP method";

// Letters outside ASCII whose Unicode upper case is ASCII, as UTF-8 bytes.
struct AsciiUpperCase {
    std::string_view utf8;
    std::string_view upper;
};
// No entry's bytes begin another entry's, so the order of the table does not affect which one
// matches.
constexpr std::array<AsciiUpperCase, 9> ascii_upper_cases { {
    { "\xC4\xB1", "I" },       // ı dotless i
    { "\xC5\xBF", "S" },       // ſ long s
    { "\xEF\xAC\x80", "FF" },  // ﬀ
    { "\xEF\xAC\x81", "FI" },  // ﬁ
    { "\xEF\xAC\x82", "FL" },  // ﬂ
    { "\xEF\xAC\x83", "FFI" }, // ﬃ
    { "\xEF\xAC\x84", "FFL" }, // ﬄ
    { "\xEF\xAC\x85", "ST" },  // ﬅ
    { "\xEF\xAC\x86", "ST" },  // ﬆ
} };

// prepare lists this header as a credential, beside the ones the client drops by itself when a
// redirect leaves the origin.
std::string_view const session_token_header = "X-Session-Token";

// A form reads its files while it is sent, so a thread of the transfer pool carries it. Every
// other request waits on the runtime, in the multi handle that keeps the pool's connections.
boost::asio::awaitable<http::HttpResult> transfer(std::shared_ptr<http::HttpClient const> client,
    common::async::Executor transfer_executor, http::HttpRequest request)
{
    if (std::holds_alternative<http::MultipartForm>(request.body))
        co_return co_await client->perform_async(std::move(transfer_executor), std::move(request));
    auto const executor = co_await boost::asio::this_coro::executor;
    // The pool has to be read out of the request before the request is moved into perform; prepare
    // has set it by then.
    auto multi = request.connection_pool->multi(executor);
    co_return co_await multi->perform(std::move(request));
}

}

// Consumes one ASCII byte or one table entry per turn, then validates the whole result: "poſt"
// becomes "POST", while "pöst" fails at ö, which has no entry. An empty method skips the loop and
// is left to is_valid_method.
std::expected<std::string, std::string> brand_net_method(std::string_view method)
{
    std::string upper;
    // The result never outgrows the input, since each table entry yields no more letters than it
    // has bytes (ﬃ: three bytes, three letters).
    upper.reserve(method.size());
    while (!method.empty()) {
        auto const c = method.front();
        // Where char is signed, a byte of 0x80 or more is negative and would pass for ASCII
        // without the cast.
        if (static_cast<unsigned char>(c) < 0x80) {
            upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            method.remove_prefix(1);
            continue;
        }
        auto const found = std::ranges::find_if(
            ascii_upper_cases, [&](auto const& entry) { return method.starts_with(entry.utf8); });
        if (found == ascii_upper_cases.end())
            return std::unexpected(std::string(bad_method));
        upper += found->upper;
        method.remove_prefix(found->utf8.size());
    }
    // The loop lets ASCII such as spaces through unchanged, so this check is what refuses them.
    if (!http::is_valid_method(upper))
        return std::unexpected(std::string(bad_method));
    return upper;
}

// One byte outside the range drops the whole value instead of cutting it short. A missing value
// and a dropped one look the same to the caller, while an empty value comes back as an empty
// string.
std::optional<std::string> brand_net_content_type(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    for (char c : *value) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return std::nullopt;
    }
    return std::string(*value);
}

// The refusal text is shared because the request, with the callback that writes it, is moved into
// the transfer while perform still has to read it afterwards.
struct BrandNetClient::Prepared {
    http::HttpRequest request;
    // What the peer check refused, if it did; the request's own error then names only the step.
    std::shared_ptr<std::string> peer_refusal;
};

// policy must not be null, as prepare and policy() dereference it. No pool is made here.
BrandNetClient::BrandNetClient(std::shared_ptr<http::HttpClient const> http, common::async::Executor transfer_executor,
    std::shared_ptr<BrandNetPolicySlot const> policy, BrandTestRoute route, BrandLimits limits)
    : http_(std::move(http))
    , transfer_executor_(std::move(transfer_executor))
    , policy_(std::move(policy))
    , route_(std::move(route))
    , limits_(limits)
{
}

BrandNetClient::~BrandNetClient() = default;

// The lock is held while the pool is made, so two first callers cannot make two. A failed attempt
// leaves pool_ null, which is what lets the next call try again.
std::expected<std::shared_ptr<http::HttpConnectionPool>, std::string> BrandNetClient::client()
{
    std::lock_guard lock(pool_mutex_);
    if (!pool_) {
        try {
            pool_ = std::make_shared<http::HttpConnectionPool>(limits_.idle_connections);
        } catch (std::bad_alloc const&) {
            return std::unexpected(std::string("brand_net: client: out of memory"));
        }
    }
    return pool_;
}

// The order of the checks decides which error is reported when several apply: a private address
// with an invalid header gives the address refusal. Nothing is sent here.
std::expected<BrandNetClient::Prepared, std::string> BrandNetClient::prepare(std::string_view method,
    std::string_view url, BrandHeaders const& headers, BrandBody body, std::chrono::seconds timeout)
{
    auto parsed = brand_net_parse_url(policy_->current(), url);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    auto upper = brand_net_method(method);
    if (!upper)
        return std::unexpected(std::move(upper).error());
    auto pool = client();
    if (!pool)
        return std::unexpected(std::move(pool).error());
    for (auto const& [name, value] : headers) {
        if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value))
            return std::unexpected(std::string("brand_net: request failed: builder error"));
    }

    Prepared prepared { .request = {}, .peer_refusal = std::make_shared<std::string>() };
    auto& request = prepared.request;
    request.method = std::move(*upper);
    // The serialised form of the checked URL is fetched, not the caller's text, so both stay the
    // same address.
    request.url = parsed->href();
    for (auto const& [name, value] : headers)
        request.headers.push_back({ name, value });
    std::visit(
        [&request](auto& content) {
            using Content = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<Content, std::monostate>)
                request.body = std::monostate {};
            else
                request.body = std::move(content);
        },
        body);
    request.version = http::HttpVersion::Http1_1;
    // One value serves both limits: 30 s becomes 30000 ms for the whole request and for
    // connecting.
    auto const total = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    request.timeouts.total_timeout = total;
    // The request's deadline is the only limit; it covers connecting too.
    request.timeouts.connect_timeout = total;
    request.redirects.max_redirects = limits_.max_redirects;
    request.redirects.credential_headers = { std::string(session_token_header) };
    // The callbacks capture copies of the shared pointers and of the mappings, never this, so they
    // stay valid for as long as the request holds them.
    auto policy = policy_;
    // The guard reads each Location itself, against the address it approved for the hop that
    // answered, and the client fetches exactly what the guard approved: a second parser reading
    // the Location could find another host in it ("api.zarn.dev\\@evil.example").
    request.approved_host = *parsed->host;
    request.redirects.resolve_target
        = [policy](
              std::string_view current, std::string_view location) -> std::expected<http::RedirectTarget, std::string> {
        auto base = common::url::parse_url(current);
        if (!base)
            return std::unexpected(fmt::format("brand_net: bad url: {}", base.error()));
        auto target = common::url::parse_url(location, &*base);
        if (!target)
            return std::unexpected(fmt::format("brand_net: bad url: {}", target.error()));
        if (auto checked = brand_net_check_url(policy->current(), *target); !checked)
            return std::unexpected(std::move(checked).error());
        // The check refuses a URL without a host, so host holds a value here.
        return http::RedirectTarget { .url = target->href(), .host = *target->host };
    };
    auto refusal = prepared.peer_refusal;
    auto mapped = route_.connect_to;
    // Covers what the address check cannot see: a public name that resolves to a private address,
    // such as x.example answering 127.0.0.1.
    request.check_peer = [policy, refusal, mapped](http::HttpPeer const& peer) -> std::expected<void, std::string> {
        if (policy->current().allow_private)
            return {};
        // Host and port must both match, so a mapping for port 443 does not exempt port 8443 of
        // the same host. Case is ignored because the mapping keeps the spelling it was given.
        bool const is_mapped = std::ranges::any_of(mapped, [&](BrandConnectTo const& entry) {
            return entry.port == peer.port && common::text::equals_ignoring_ascii_case(entry.host, peer.host);
        });
        if (is_mapped || !brand_net_private_address_text(peer.address))
            return {};
        *refusal = fmt::format("brand_net: private or loopback destination refused: {} ({})", peer.host, peer.address);
        return std::unexpected(*refusal);
    };
    for (auto const& entry : route_.connect_to)
        request.connect_to.push_back({ entry.host, entry.port, "127.0.0.1", entry.loopback_port });
    for (auto const& entry : route_.resolve_to_loopback)
        request.resolve.push_back({ entry.host, entry.port, { "127.0.0.1" } });
    if (route_.ca_file)
        request.trust = http::TlsTrustBundleFile { *route_.ca_file };
    request.connection_pool = std::move(*pool);
    return prepared;
}

boost::asio::awaitable<std::expected<http::HttpResponse, std::string>> BrandNetClient::perform(
    Prepared prepared, Answer answer)
{
    // Status 399 reads on; 400 declines the body at the head, so send downloads nothing it would
    // discard.
    if (answer == Answer::RefuseErrorStatus)
        prepared.request.body_sink.on_head = [](http::HttpResponse const& head) { return head.status < 400; };
    // Taken before the request is moved away, and read only after the transfer has ended.
    auto refusal = prepared.peer_refusal;
    auto result = co_await transfer(http_, transfer_executor_, std::move(prepared.request));
    if (!result) {
        auto const& error = result.error();
        // A peer refusal comes first, in its own words. After that, a status in the error means
        // the head had arrived, so the failure belongs to the body.
        if (error.kind == http::HttpErrorKind::RefusedPeer && !refusal->empty())
            co_return std::unexpected(*refusal);
        if (error.status)
            co_return std::unexpected(fmt::format("brand_net: read body: {}", error.text));
        co_return std::unexpected(fmt::format("brand_net: request failed: {}", error.text));
    }
    co_return std::move(*result);
}

// method, url and headers refer to the calling coroutine's frame, so the caller must await this
// directly and keep them alive until it ends.
boost::asio::awaitable<std::expected<common::http::HttpResponse, std::string>> BrandNetClient::request(
    std::string_view method, std::string_view url, BrandHeaders const& headers, BrandBody body,
    std::chrono::seconds timeout, Answer answer)
{
    auto prepared = prepare(method, url, headers, std::move(body), timeout);
    if (!prepared)
        co_return std::unexpected(std::move(prepared).error());
    co_return co_await perform(std::move(*prepared), answer);
}

// Strings and headers are taken by value so that the coroutine's frame owns them, as an awaitable
// does not run until it is awaited.
boost::asio::awaitable<std::expected<std::string, std::string>> BrandNetClient::send(
    std::string url, BrandHeaders headers, std::chrono::seconds timeout)
{
    BrandBody no_body = std::monostate {};
    auto response = co_await request("GET", url, headers, std::move(no_body), timeout, Answer::RefuseErrorStatus);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    if (response->status >= 400)
        co_return std::unexpected(fmt::format("brand_net: HTTP {}", response->status));
    co_return std::move(response->body);
}

boost::asio::awaitable<std::expected<BrandNetText, std::string>> BrandNetClient::request_text(
    std::string method, std::string url, BrandHeaders headers, BrandBody body, std::chrono::seconds timeout)
{
    auto response = co_await request(method, url, headers, std::move(body), timeout, Answer::Whole);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    // The text can be longer than the bytes received: a lone 0xFF becomes the three bytes of
    // U+FFFD.
    co_return BrandNetText { static_cast<std::uint16_t>(response->status), common::text::utf8_lossy(response->body) };
}

boost::asio::awaitable<std::expected<BrandNetBytes, std::string>> BrandNetClient::request_bytes(
    std::string method, std::string url, BrandHeaders headers, BrandBody body, std::chrono::seconds timeout)
{
    auto response = co_await request(method, url, headers, std::move(body), timeout, Answer::Whole);
    if (!response)
        co_return std::unexpected(std::move(response).error());
    // An answer without a usable content type still succeeds, with content_type unset.
    co_return BrandNetBytes {
        static_cast<std::uint16_t>(response->status),
        brand_net_content_type(response->header("Content-Type")),
        std::move(response->body),
    };
}

}
