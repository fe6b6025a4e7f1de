// A scriptable HTTP/1.1 server on a loopback address and an ephemeral port, for tests that need
// a real peer: fake clouds, model downloads, the HTTP client's own tests.
//
// Each path (the request target up to any '?') gets a scripted reply, fixed or computed from the
// request; unscripted paths answer 404. Replies can redirect, stream chunked bodies, trickle
// a body out piece by piece, stall after the head or after some body bytes, or hold back the
// head. Every request the server reads is recorded, in arrival order, before it is answered.
// With HttpTestServerOptions::tls it speaks https with a certificate from TestCa.
//
// Ownership and threads: start() returns the only owner. The server runs its own thread and
// I/O context; handlers run on that thread, one at a time. on(), requests(), wait_for_requests()
// and url() may be called from any thread. Destroying the server (or stop()) closes every
// connection, stalled ones included, and joins the thread.
#pragma once

#include "common/http/http_header.h"
#include "testing/test_ca.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::test {

using common::http::HttpHeader;

struct RecordedRequest {
    std::string method {};
    // As sent: path and query.
    std::string target {};
    // In the order received.
    std::vector<HttpHeader> headers {};
    std::string body {};
    // Which accepted connection carried it, numbered from 1: requests with one number came over
    // one kept-alive connection.
    std::size_t connection = 0;

    // The path part of the target.
    std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
    // The value of the first header called `name` (any letter case), or none.
    std::optional<std::string_view> header(std::string_view name) const
    {
        return common::http::find_header(headers, name);
    }
};

struct HttpTestReply {
    unsigned status = 200;
    // Sent as given, in order. A Content-Length given here is sent instead of the real one.
    std::vector<HttpHeader> headers {};
    std::string body {};
    // Send the body with Transfer-Encoding: chunked (one chunk per piece) instead of a length.
    bool is_chunked = false;
    // Send the body in pieces of this many bytes (0: all at once) with piece_interval between
    // them: a trickle.
    std::size_t piece_bytes = 0;
    std::chrono::milliseconds piece_interval { 0 };
    // Wait this long before sending the head.
    std::chrono::milliseconds head_delay { 0 };
    // Send only this many bytes of the body after the head, then nothing more, holding the
    // connection open until the server stops. The head still announces the whole body.
    std::optional<std::size_t> stall_after_bytes {};
    // Close the connection after this reply instead of keeping it open for the next request.
    bool close_connection = false;
    // Interim answers sent before the head, each a bare status line ({103} for "103 Early Hints").
    std::vector<unsigned> informational {};

    static HttpTestReply text(
        unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static HttpTestReply redirect(unsigned status, std::string location);
};

using HttpTestHandler = std::function<HttpTestReply(RecordedRequest const& request)>;

struct HttpTestServerOptions {
    // Serve https with this certificate; none: plain http.
    std::optional<TestCertificate> tls {};
    // Where to listen; must be a loopback address ("127.0.0.1" or "::1").
    std::string bind_address = "127.0.0.1";
};

class HttpTestServer {
public:
    // Listens and starts serving before it returns.
    static std::expected<std::unique_ptr<HttpTestServer>, std::string> start(HttpTestServerOptions options = {});

    HttpTestServer(HttpTestServer const&) = delete;
    HttpTestServer& operator=(HttpTestServer const&) = delete;
    ~HttpTestServer();

    // Scripts the reply for a path ("/a/b"), replacing any earlier script for it.
    void on(std::string path, HttpTestReply reply);
    void on(std::string path, HttpTestHandler handler);

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT", "https://[::1]:PORT".
    std::string origin() const;
    // origin() followed by `path_and_query`, which starts with '/'.
    std::string url(std::string_view path_and_query = "/") const;

    // How many connections the server has accepted so far, whether or not a request came over
    // them (a client that refuses the certificate still counts).
    std::size_t accepted_connections() const;

    // Every request read so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have been read; false if the time ran out first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Closes everything and joins the server's thread; later calls do nothing.
    void stop();

private:
    struct State;
    explicit HttpTestServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}
