/*
 * Runs a scripted HTTP or HTTPS server on a loopback port, with one background thread driving all
 * its connections as coroutines. start() opens the port and launches the accept loop, which spawns
 * a coroutine for each connection. Each request is read in full, recorded, matched to a handler by
 * path and answered with the timing, chunking or stall its reply asks for. The test's thread
 * shares the handlers and the recorded requests with the server under one mutex. stop() ends the
 * thread before it destroys the suspended connections.
 */
#include "testing/http_test_server.h"
#include "testing/loopback_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace zarn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error as a value instead of throwing, so the coroutines
// can end a connection quietly when the peer goes away.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A request body above 64 MiB fails the read, which ends the connection with no reply and no
// record.
constexpr std::uint64_t max_request_body_bytes = 64 * 1024 * 1024;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

// Reads one request and records it exactly as it came: fields in wire order, repeated names
// apart (beast's own fields container groups equal names together).
class RecordingParser final : public http::basic_parser<true> {
public:
    RecordingParser() { body_limit(max_request_body_bytes); }

    RecordedRequest request;

private:
    void on_request_impl(
        http::verb, beast::string_view method, beast::string_view target, int, beast::error_code&) override
    {
        // The views point into the parser's input, which doesn't last, so the text is copied.
        request.method = std::string(method);
        request.target = std::string(target);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override { }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override
    {
        request.headers.push_back(HttpHeader { .name = std::string(name), .value = std::string(value) });
    }
    void on_header_impl(beast::error_code&) override { }
    void on_body_init_impl(boost::optional<std::uint64_t> const& length, beast::error_code&) override
    {
        // The length is absent for a chunked body, which then grows as it arrives.
        if (length)
            request.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override
    {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override { }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override
    {
        // Chunks are joined, so a recorded body looks the same whether or not the client sent it
        // chunked.
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override { }
};

// The head is written by hand, so that the reply's headers go out exactly in their order.
std::string reply_head(HttpTestReply const& reply, bool keep_alive)
{
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
        std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
    bool has_length = false;
    for (auto const& header : reply.headers) {
        head += fmt::format("{}: {}\r\n", header.name, header.value);
        // A scripted Content-Length is kept as it is, so a test can announce a length that differs
        // from the body.
        has_length = has_length || beast::iequals(header.name, "Content-Length");
    }
    if (reply.is_chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!has_length)
        head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (!keep_alive)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

}

// Kept behind a pointer so that its address stays the same when ownership moves: the coroutines
// and the thread go on using it after start() returns. The options, address and port are set
// before the thread starts and not changed later, so they are read without the lock.
struct HttpTestServer::State {
    HttpTestServerOptions options;
    asio::ip::address address;
    std::uint16_t port = 0;

    // Destroyed explicitly in stop(): the acceptor before the context, the context (and with it
    // every suspended connection) before anything the connections use.
    std::unique_ptr<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::ssl::context> tls;
    std::thread thread;

    mutable std::mutex mutex; // guards handlers and recorded
    mutable std::condition_variable recorded_changed;
    std::map<std::string, HttpTestHandler, std::less<>> handlers;
    // In order of arrival across all connections; RecordedRequest::connection tells them apart.
    std::vector<RecordedRequest> recorded;

    HttpTestReply reply_for(RecordedRequest const& request);
    asio::awaitable<void> accept_loop();
    // Numbers the accepted connections from 1; written by the accept loop only.
    std::atomic<std::size_t> accepted_connections = 0;
    asio::awaitable<void> serve_connection(tcp::socket socket, std::size_t connection);
    template <typename Stream>
    asio::awaitable<void> serve_requests(Stream& stream, std::size_t connection);
    template <typename Stream>
    asio::awaitable<bool> send_reply(Stream& stream, HttpTestReply const& reply, bool is_head, bool keep_alive);
};

// Records the request first, so a request with no handler, or one whose handler throws, can still
// be seen by the test.
HttpTestReply HttpTestServer::State::reply_for(RecordedRequest const& request)
{
    HttpTestHandler handler;
    {
        std::lock_guard lock(mutex);
        recorded.push_back(request);
        // The handler is copied and called after the lock is released, so it may call on() or
        // requests() itself. It runs on the server's only thread, so a slow handler holds up the
        // other connections.
        if (auto found = handlers.find(request.path()); found != handlers.end())
            handler = found->second;
    }
    // Wakes waiting tests before the handler has run: a request that has been counted may not have
    // been answered yet.
    recorded_changed.notify_all();
    if (!handler)
        return HttpTestReply::text(404, fmt::format("no reply scripted for {}", request.path()));
    try {
        return handler(request);
    } catch (std::exception const& error) {
        // An exception becomes a 500 reply, so the client sees the reason instead of a dropped
        // connection.
        return HttpTestReply::text(500, fmt::format("handler failed: {}", error.what()));
    }
}

asio::awaitable<void> HttpTestServer::State::accept_loop()
{
    for (;;) {
        auto [error, socket] = co_await acceptor->async_accept(use_tuple);
        if (error == asio::error::operation_aborted || !acceptor->is_open())
            co_return;
        if (error)
            continue;
        // Replies go out as written: no wait for the peer's delayed acknowledgement.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // The connection runs on its own while this loop goes back to accepting. The counter is
        // raised first, so the first connection is number 1.
        asio::co_spawn(io->get_executor(), serve_connection(std::move(socket), ++accepted_connections), asio::detached);
    }
}

// The stream lives in this coroutine's frame, so returning from here, or destroying the frame,
// closes the socket.
asio::awaitable<void> HttpTestServer::State::serve_connection(tcp::socket socket, std::size_t connection)
{
    if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (error)
            co_return; // a client that refuses the certificate ends here
        co_await serve_requests(stream, connection);
    } else {
        beast::tcp_stream stream(std::move(socket));
        co_await serve_requests(stream, connection);
    }
}

template <typename Stream>
asio::awaitable<void> HttpTestServer::State::serve_requests(Stream& stream, std::size_t connection)
{
    // Outlives the single request because a read may also take in the start of the next one; those
    // bytes must be there for the next parser.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message, so each request on a kept connection gets a new one.
        RecordingParser parser;
        parser.request.connection = connection;
        // Only the head is read at first, because a client that sent Expect may hold back its body
        // until it is told to continue. An error here is also the normal end, when the client
        // closes between requests.
        if (auto [error, size] = co_await http::async_read_header(stream, buffer, parser, use_tuple); error)
            co_return;
        if (auto expect = common::http::find_header(parser.request.headers, "Expect");
            expect && beast::iequals(*expect, "100-continue")) {
            static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            if (auto [error, size] = co_await asio::async_write(stream, asio::buffer(proceed), use_tuple); error)
                co_return;
        }
        // Continues with the same parser, which already holds the head, and reads the body.
        if (auto [error, size] = co_await http::async_read(stream, buffer, parser, use_tuple); error)
            co_return;

        bool const is_head = parser.request.method == "HEAD";
        bool const wants_keep_alive = parser.keep_alive();
        HttpTestReply const reply = reply_for(parser.request);
        // Both sides have a say: the connection stays open only if the client's request allows it
        // and the reply doesn't ask to close.
        bool const keep_alive = wants_keep_alive && !reply.close_connection;
        bool const is_sent = co_await send_reply(stream, reply, is_head, keep_alive);
        if (!is_sent || !keep_alive) {
            beast::error_code ignored;
            beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
    }
}

// Gives false when the connection can't be used further, which makes serve_requests() shut it
// down.
template <typename Stream>
asio::awaitable<bool> HttpTestServer::State::send_reply(
    Stream& stream, HttpTestReply const& reply, bool is_head, bool keep_alive)
{
    if (reply.head_delay.count() > 0)
        co_await sleep_for(reply.head_delay);

    // Informational replies come before the final head, each ended by its own blank line. They
    // share its write, so head_delay holds them back as well.
    std::string head;
    for (unsigned const status : reply.informational)
        head += fmt::format("HTTP/1.1 {} {}\r\n\r\n", status,
            std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    head += reply_head(reply, keep_alive);
    if (auto [error, size] = co_await asio::async_write(stream, asio::buffer(head), use_tuple); error)
        co_return false;
    // A HEAD reply keeps the headers, with the length the body would have, but sends no body;
    // pieces and stalls don't apply.
    if (is_head)
        co_return true;

    // Without a stall the whole body is sent. A stall point beyond the end is cut to the body's
    // size, and 0 stalls right after the head.
    std::size_t const sent_bytes = std::min(reply.stall_after_bytes.value_or(reply.body.size()), reply.body.size());
    std::size_t offset = 0;
    while (offset < sent_bytes) {
        // A piece_bytes of 0 means all in one piece. With a 10-byte body, a stall after 4 and
        // pieces of 3, the writes carry 3 bytes and then 1, while the head still announces 10.
        std::size_t const size
            = reply.piece_bytes > 0 ? std::min(reply.piece_bytes, sent_bytes - offset) : sent_bytes - offset;
        std::string piece = reply.body.substr(offset, size);
        // Each piece becomes one chunk with its size in hexadecimal, so 10 bytes are announced as
        // "a".
        if (reply.is_chunked)
            piece = fmt::format("{:x}\r\n{}\r\n", size, piece);
        if (auto [error, written] = co_await asio::async_write(stream, asio::buffer(piece), use_tuple); error)
            co_return false;
        offset += size;
        // Waits only between pieces, not after the last one.
        if (offset < sent_bytes && reply.piece_interval.count() > 0)
            co_await sleep_for(reply.piece_interval);
    }
    if (reply.stall_after_bytes) {
        // Hold the connection until the server stops; stop() destroys this frame.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_tuple);
        co_return false;
    }
    // The zero-size chunk ends the body. A stalled reply never gets here, so its client keeps
    // waiting for more.
    if (reply.is_chunked) {
        static constexpr std::string_view last_chunk = "0\r\n\r\n";
        if (auto [error, written] = co_await asio::async_write(stream, asio::buffer(last_chunk), use_tuple); error)
            co_return false;
    }
    co_return true;
}

HttpTestReply HttpTestReply::text(unsigned status, std::string body, std::string content_type)
{
    HttpTestReply reply;
    reply.status = status;
    reply.headers.push_back(HttpHeader { .name = "Content-Type", .value = std::move(content_type) });
    reply.body = std::move(body);
    return reply;
}

// The body stays empty, so the head announces a Content-Length of 0.
HttpTestReply HttpTestReply::redirect(unsigned status, std::string location)
{
    HttpTestReply reply;
    reply.status = status;
    reply.headers.push_back(HttpHeader { .name = "Location", .value = std::move(location) });
    return reply;
}

HttpTestServer::HttpTestServer(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

HttpTestServer::~HttpTestServer()
{
    stop();
}

// Each step that can fail comes before the thread starts, so an early return has only the state to
// discard.
std::expected<std::unique_ptr<HttpTestServer>, std::string> HttpTestServer::start(HttpTestServerOptions options)
{
    auto state = std::make_unique<State>();
    beast::error_code error;
    state->address = asio::ip::make_address(options.bind_address, error);
    // Only loopback addresses are accepted, so a test can't open a port to the network by mistake.
    if (error || !state->address.is_loopback())
        return std::unexpected(fmt::format("test server: '{}' is not a loopback address", options.bind_address));

    if (options.tls) {
        auto& context = state->tls.emplace(asio::ssl::context::tls_server);
        if (auto loaded = load_server_certificate(context, *options.tls, "test server"); !loaded)
            return std::unexpected(loaded.error());
    }

    state->io = std::make_unique<asio::io_context>(1);
    auto& acceptor = state->acceptor.emplace(*state->io);
    if (auto listening = listen_on_ephemeral_port(acceptor, state->address, "test server"); !listening)
        return std::unexpected(listening.error());
    // The system picks the port, so it has to be read back from the acceptor.
    state->port = acceptor.local_endpoint().port();
    state->options = std::move(options);

    // The accept loop is queued before run() starts; with no work waiting, run() would return at
    // once and the thread would end.
    asio::co_spawn(*state->io, state->accept_loop(), asio::detached);
    state->thread = std::thread([io = state->io.get()] { io->run(); });
    return std::unique_ptr<HttpTestServer>(new HttpTestServer(std::move(state)));
}

// Can be called again, as the destructor does: once joined, the thread isn't joinable and nothing
// more happens. It mustn't be called from a handler, which runs on the very thread being joined.
// The recorded requests stay readable afterwards.
void HttpTestServer::stop()
{
    if (!state_->thread.joinable())
        return;
    state_->io->stop();
    // Joined before anything is destroyed, so no coroutine is running when its frame goes.
    state_->thread.join();
    state_->acceptor.reset();
    state_->io.reset();
}

void HttpTestServer::on(std::string path, HttpTestReply reply)
{
    // A fixed reply is a handler that returns a copy each time, so it serves any number of
    // requests.
    on(std::move(path), [reply = std::move(reply)](RecordedRequest const&) { return reply; });
}

void HttpTestServer::on(std::string path, HttpTestHandler handler)
{
    std::lock_guard lock(state_->mutex);
    // A later call for the same path replaces the handler, even while the server runs; a request
    // already being handled keeps its copy.
    state_->handlers.insert_or_assign(std::move(path), std::move(handler));
}

std::uint16_t HttpTestServer::port() const
{
    return state_->port;
}

std::string HttpTestServer::origin() const
{
    auto const scheme = state_->options.tls ? "https" : "http";
    // An IPv6 address needs brackets in a URL, or its colons would run into the port's.
    if (state_->address.is_v6())
        return fmt::format("{}://[{}]:{}", scheme, state_->address.to_string(), state_->port);
    return fmt::format("{}://{}:{}", scheme, state_->address.to_string(), state_->port);
}

std::string HttpTestServer::url(std::string_view path_and_query) const
{
    return origin() + std::string(path_and_query);
}

std::size_t HttpTestServer::accepted_connections() const
{
    return state_->accepted_connections.load();
}

std::vector<RecordedRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(state_->mutex);
    // Returns a copy, which stays unchanged while the server records more.
    return state_->recorded;
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    // Counts all requests since the start, not since this call, so it returns at once if enough
    // have already come. False means the time ran out first.
    return state_->recorded_changed.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

}
