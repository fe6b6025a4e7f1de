// What one HTTP request asks of HttpClient: method, address, headers, body, and the rules the
// transfer must keep (time-outs, redirects, pinned addresses, TLS trust, proxy, body size).
//
// A request is a plain value owned by the caller. HttpClient reads it while the transfer runs
// and never changes it, so the caller must keep it alive until perform() returns (perform_async
// takes its own copy). The callbacks it carries (redirect check, body sink) run on the thread
// that performs the transfer.
//
// The defaults are the safe ones: redirects are not followed, proxies from the environment are
// not used, and server certificates are verified against the system's trust store. There is no
// way to turn certificate verification off.
#pragma once

#include "common/http/http_header.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::common::http {

struct HttpResponse;
class HttpConnectionPool;

// A file whose bytes are read while the request is sent, so that large uploads need not be
// held in memory.
struct MultipartFile {
    std::filesystem::path path {};
};

// A part whose bytes the caller produces while the request is sent, for sources that must be
// watched as they are read (a size cap checked on the bytes actually read). The size is not known
// beforehand, so a form holding one goes out with chunked transfer coding.
struct MultipartReader {
    // Fills the buffer from the start; returns how many bytes it filled (0: the end) or the reason
    // the body cannot be produced, which fails the request with that text.
    std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)> read {};
    // Starts again from the first byte, for a redirect that repeats the body. Optional: without it
    // the body cannot be sent twice.
    std::function<std::expected<void, std::string>()> restart {};
};

// One part of a multipart/form-data body (RFC 7578).
struct MultipartPart {
    std::string name {};
    // The part's bytes, held in memory, a file read while sending, or the caller's reader.
    std::variant<std::string, MultipartFile, MultipartReader> content {};
    // The file name announced for the part. For a file part without one, the file's own name.
    std::optional<std::string> filename {};
    std::optional<std::string> content_type {};
    // Without a content_type, libcurl guesses one from the file name's extension ("text/plain"
    // for ".txt"). A part that must carry no type it was not given sets this.
    bool has_no_guessed_type = false;
};

// A multipart/form-data body. The client chooses the boundary and sends the matching
// Content-Type, which replaces any Content-Type header the request carries.
struct MultipartForm {
    std::vector<MultipartPart> parts {};
};

// No body, the body bytes, or a multipart form.
using HttpBody = std::variant<std::monostate, std::string, MultipartForm>;

struct HttpTimeouts {
    // Name resolution and the TCP connection, for each connection the request opens. Zero:
    // libcurl's default of 300 s.
    std::chrono::milliseconds connect_timeout { 10'000 };
    // The whole request, from its start until the body has been read, redirects included.
    // Zero: no deadline.
    std::chrono::milliseconds total_timeout { 0 };
    // The stall rule: the request fails when fewer than stall_min_bytes bytes move (sent or
    // received, headers included) within stall_timeout, measured again after each window in
    // which enough moved. With stall_min_bytes = 1 this is a read time-out; a minimum rate of X
    // bytes/s over Y s is stall_min_bytes = X·Y. Zero stall_timeout: no stall rule.
    std::chrono::milliseconds stall_timeout { 0 };
    std::uint64_t stall_min_bytes = 1;
};

// Where a redirect goes, as the caller's own URL parser reads it: the absolute address to fetch
// next, in that parser's serialisation, and the host it found there.
struct RedirectTarget {
    std::string url {};
    std::string host {};
};

// Resolves a redirect's Location, exactly as the server sent it, against the address of the hop
// that answered (the text the caller approved for that hop), and decides whether it may be
// followed; an error text refuses. Called before the target is contacted. A caller that checks
// addresses with a parser of its own resolves them here too, so that the address it checked is
// the address fetched: two parsers that read one Location differently ("a.example\@b.example")
// would otherwise each see a different host. The refusal text goes into the request's error as
// it is, so it must not repeat the address's path or query.
using RedirectResolver = std::function<std::expected<RedirectTarget, std::string>(
    std::string_view current_url, std::string_view location)>;

struct HttpRedirectPolicy {
    // How many redirects (301, 302, 303, 307, 308 with a Location) may be followed. Zero: none
    // are; the redirect response is returned as the answer. One more than this fails the request.
    std::uint32_t max_redirects = 0;
    // Header names (compared without regard to case) that carry credentials, besides the ones
    // always treated so: Authorization, Cookie, Cookie2, Proxy-Authorization, WWW-Authenticate.
    // All of them are dropped, for the rest of the chain, once a redirect leaves the origin
    // (scheme, host and port) of the request's address.
    std::vector<std::string> credential_headers {};
    // Optional. Without it the client resolves each Location with libcurl's parser. With it the
    // caller resolves and checks each one; the client then fetches the address the caller returned,
    // refuses the redirect when libcurl reads another host in it, and applies its own rules (http
    // and https only, never from https to http).
    RedirectResolver resolve_target {};
};

// Connects to these addresses, and only these, for host:port instead of asking the resolver,
// so that an address the caller has checked is the address connected to.
struct HttpResolvePin {
    std::string host {};
    std::uint16_t port = 0;
    // Numeric IPv4 or IPv6 addresses (no brackets), tried in order.
    std::vector<std::string> addresses {};
};

// Which certificate authorities are trusted for https: the system's store, a PEM bundle file,
// or PEM text held in memory. The last two replace the system's store rather than add to it.
struct TlsTrustSystem { };
struct TlsTrustBundleFile {
    std::filesystem::path path {};
};
struct TlsTrustPem {
    std::string pem {};
};
using TlsTrust = std::variant<TlsTrustSystem, TlsTrustBundleFile, TlsTrustPem>;

// Sends the requests for `host`:`port` over a connection to `connect_host`:`connect_port`
// instead (libcurl's connect-to), keeping the name for the Host header and certificate checks.
struct HttpConnectTo {
    std::string host {};
    std::uint16_t port = 0;
    std::string connect_host {};
    std::uint16_t connect_port = 0;
};

// The connection a request is about to be sent on: the address it was made for and the peer's
// numeric address.
struct HttpPeer {
    std::string_view host {};
    std::uint16_t port = 0;
    // Numeric, IPv6 without brackets.
    std::string_view address {};
    std::uint16_t address_port = 0;
};

// Decides whether the request may go to this peer; an error text refuses, and the request fails
// with HttpErrorKind::RefusedPeer carrying that text. Called for each address before a socket is
// opened to it, so that a refused address never sees a connection attempt (when a name has
// several addresses, a refused one is skipped and the next one tried), and again before anything
// is sent on a connection, new or reused.
using PeerCheck = std::function<std::expected<void, std::string>(HttpPeer const& peer)>;

struct HttpProgress {
    // Body bytes received so far, this chunk included.
    std::uint64_t received_bytes = 0;
    // From the response's Content-Length, when it has one.
    std::optional<std::uint64_t> expected_bytes {};
};

// Streams the final response's body instead of collecting it in HttpResponse::body. Bodies of
// redirect responses that are followed never reach the sink.
struct HttpBodySink {
    // Optional. Called once with the final response's status, headers and address (the body
    // empty) before any chunk. Returning false ends the transfer there, successfully: perform
    // returns that response without a body (a download can refuse an error page this way).
    std::function<bool(HttpResponse const& head)> on_head {};
    // The body in order, chunk by chunk. Returning false cancels the request.
    std::function<bool(std::span<std::byte const> chunk, HttpProgress const& progress)> on_chunk {};
};

enum class HttpVersion {
    // HTTP/2 over TLS when the server offers it, else HTTP/1.1 (libcurl's default).
    Negotiate,
    Http1_1,
};

struct HttpRequest {
    // A token, sent as written ("GET", "POST", "PROPFIND").
    std::string method = "GET";
    // An absolute http or https address.
    std::string url {};
    // The host the caller's own URL parser found in `url`, when it checked the address with one:
    // the request fails before connecting when libcurl reads another host there. With it, `url`
    // is handed to libcurl exactly as written (else in libcurl's normalised form).
    std::optional<std::string> approved_host {};
    // Sent in this order. The client adds only what the protocol needs (Host, body length): a
    // body goes without a Content-Type unless one is given here (or the body is a form).
    std::vector<HttpHeader> headers {};
    HttpBody body {};
    HttpVersion version = HttpVersion::Negotiate;
    HttpTimeouts timeouts {};
    HttpRedirectPolicy redirects {};
    std::vector<HttpResolvePin> resolve {};
    std::vector<HttpConnectTo> connect_to {};
    PeerCheck check_peer {};
    TlsTrust trust {};
    // Connections kept open between the requests that name this pool (see
    // http_connection_pool.h). None: the request's connections close when it ends.
    std::shared_ptr<HttpConnectionPool> connection_pool {};
    // A proxy to use, such as "http://proxy.example:3128". None: no proxy at all, whatever the
    // environment's http_proxy, https_proxy or all_proxy say.
    std::optional<std::string> proxy_url {};
    // The largest response body accepted, streamed or not. None: no limit.
    std::optional<std::uint64_t> max_body_bytes {};
    HttpBodySink body_sink {};
};

}
