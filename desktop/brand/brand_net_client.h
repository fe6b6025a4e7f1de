// The bridge's request sender: one client for the whole program (pooled connections, HTTP/1.1,
// no cookies, no content-encoding negotiation), whose every request and every redirect target
// passes the network guard (brand_net.h) first.
//
// Three operations, each checking in this order: the address, the method, the client, the
// headers, then sending:
//   send          GET; a status of 400 or more fails with "brand_net: HTTP {status}" unread.
//   request_text  any method and body; the status and the body as UTF-8 (invalid sequences
//                 replaced by U+FFFD), whatever the status.
//   request_bytes the same with the content type (visible ASCII and tabs only) and the raw bytes.
//
// Failures (besides the guard's refusals):
//   "brand_net: bad method: invalid HTTP method"
//   "brand_net: client: {cause}"
//   "brand_net: request failed: builder error"          an invalid header name or value
//   "brand_net: request failed: {client's description}" before the answer's head: connection,
//                                                       TLS, time-out, refused or too many
//                                                       redirects (at most 5 are followed)
//   "brand_net: private or loopback destination refused: {host} ({address})"
//                                                       the name's address is private (unless the
//                                                       policy allows it, or the test route mapped
//                                                       the host); refused before any socket to it
//                                                       is opened
//   "brand_net: HTTP {status}"                          send only
//   "brand_net: read body: {client's description}"      after the head
// No text carries a header value or the address's path or query. Each redirect's Location is
// resolved by the guard's own URL parser against the address it approved for the hop that
// answered; that parse is checked and its serialisation fetched, and libcurl must read the same
// host in it, or the redirect is refused. A body goes without a Content-Type unless the caller's
// headers give one (a form brings its own). Redirects drop Authorization,
// Cookie, Cookie2, Proxy-Authorization, WWW-Authenticate and X-Session-Token when they leave the
// request's origin.
//
// Threads: any; the operations are coroutines for the async runtime. Their transfers wait on the
// runtime, in the multi handle of the client's connection pool (bound to the executor of the
// first coroutine that sends one), and hold no thread; a multipart form, whose files are read
// while it is sent, goes to the transfer pool. Cancelling the awaiting task ends its transfer at
// once; dropping it abandons the request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/executor.h"
#include "common/http/http_request.h"
#include "desktop/brand/brand_limits.h"
#include "desktop/brand/brand_test_route.h"

namespace zarn::common::http {
class HttpClient;
class HttpConnectionPool;
}

namespace zarn::desktop {

class BrandNetPolicySlot;

// Request headers, name to value, in the caller's order (which carries no meaning).
using BrandHeaders = std::vector<std::pair<std::string, std::string>>;
// No body, a body sent unchanged, or a multipart form (which brings its own Content-Type).
using BrandBody = std::variant<std::monostate, std::string, common::http::MultipartForm>;

struct BrandNetText {
    std::uint16_t status = 0;
    std::string body;
};

struct BrandNetBytes {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    std::string body;
};

// The method upper-cased the way Unicode upper-cases it, when the result is an HTTP token: ASCII
// letters, and the few other letters whose upper case is ASCII (ı, ſ, the ﬀ–ﬆ ligatures). Any
// other text: "brand_net: bad method: invalid HTTP method".
std::expected<std::string, std::string> brand_net_method(std::string_view method);

// The content type kept from an answer: the value when it holds only visible ASCII and tabs.
std::optional<std::string> brand_net_content_type(std::optional<std::string_view> value);

class BrandNetClient {
public:
    BrandNetClient(std::shared_ptr<common::http::HttpClient const> http, common::async::Executor transfer_executor,
        std::shared_ptr<BrandNetPolicySlot const> policy, BrandTestRoute route, BrandLimits limits = {});
    ~BrandNetClient();

    BrandNetClient(BrandNetClient const&) = delete;
    BrandNetClient& operator=(BrandNetClient const&) = delete;

    BrandNetPolicySlot const& policy() const { return *policy_; }
    BrandLimits const& limits() const { return limits_; }

    // The pooled client, made on first use; "brand_net: client: {cause}" when it cannot be (the
    // next call tries again).
    std::expected<std::shared_ptr<common::http::HttpConnectionPool>, std::string> client();

    boost::asio::awaitable<std::expected<std::string, std::string>> send(
        std::string url, BrandHeaders headers, std::chrono::seconds timeout);
    boost::asio::awaitable<std::expected<BrandNetText, std::string>> request_text(
        std::string method, std::string url, BrandHeaders headers, BrandBody body, std::chrono::seconds timeout);
    boost::asio::awaitable<std::expected<BrandNetBytes, std::string>> request_bytes(
        std::string method, std::string url, BrandHeaders headers, BrandBody body, std::chrono::seconds timeout);

private:
    struct Prepared;
    enum class Answer { Whole, RefuseErrorStatus };

    std::expected<Prepared, std::string> prepare(std::string_view method, std::string_view url,
        BrandHeaders const& headers, BrandBody body, std::chrono::seconds timeout);
    boost::asio::awaitable<std::expected<common::http::HttpResponse, std::string>> perform(
        Prepared prepared, Answer answer);
    // prepare, then perform.
    boost::asio::awaitable<std::expected<common::http::HttpResponse, std::string>> request(std::string_view method,
        std::string_view url, BrandHeaders const& headers, BrandBody body, std::chrono::seconds timeout, Answer answer);

    std::shared_ptr<common::http::HttpClient const> http_;
    common::async::Executor transfer_executor_;
    std::shared_ptr<BrandNetPolicySlot const> policy_;
    BrandTestRoute route_;
    BrandLimits limits_;
    std::mutex pool_mutex_; // guards pool_
    std::shared_ptr<common::http::HttpConnectionPool> pool_;
};

}
