/*
 * Runs a scripted websocket server on one background thread, with a coroutine per connection. The
 * accept loop hands each socket to serve(), which opens a record, picks a script and, unless the
 * script stalls, goes on through optional TLS to run_session() for the handshake and the read
 * loop. Everything sent after the upgrade passes through a per-session queue, so that scripted
 * frames, pongs, echoes, pings and closes never overlap. Tests see progress through the records,
 * which are guarded by a mutex and announced by a condition variable; they reach live sessions
 * only by posting work to the server's thread.
 */
#include "testing/fake_cloud.h"
#include "testing/loopback_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace zarn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as part of a tuple instead of throwing, so each
// caller below unpacks it and decides what to do.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Compared as exact text: the same JSON with a space in it counts as an ordinary message, and is
// neither answered with a pong nor left out by received_without_pings().
constexpr std::string_view ping_text = R"({"action":"ping"})";
constexpr std::string_view pong_text = R"({"type":"pong"})";

// Suspends the calling coroutine on a timer that does not expire. Whatever that coroutine holds,
// such as a socket, stays open until stop() destroys the I/O context and the suspended frames with
// it.
asio::awaitable<void> wait_forever()
{
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
}

struct OutgoingText {
    std::string text;
};
struct OutgoingPing { };
struct OutgoingClose {
    std::uint16_t code;
};
using Outgoing = std::variant<OutgoingText, OutgoingPing, OutgoingClose>;

// One upgraded connection, on the server's thread only.
class Session {
public:
    virtual ~Session() = default;
    virtual void enqueue(Outgoing item) = 0;
    // Position of this connection's entry in State::records.
    std::size_t index = 0;
    // Cleared by the read loop in run_session() when a read fails. The timers and
    // on_newest_session() check it before they queue anything.
    bool is_open = true;
};

}

// State shared by the tests' threads and the server's thread. The options, port, TLS context and
// acceptor are set up in start() before the thread exists, so they need no lock; the records,
// scripts and replies change while it runs and do.
struct FakeCloud::State : std::enable_shared_from_this<FakeCloud::State> {
    FakeCloudOptions options;
    std::uint16_t port = 0;

    std::unique_ptr<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::ssl::context> tls;
    std::thread thread;

    mutable std::mutex mutex; // guards the members below
    mutable std::condition_variable changed;
    std::vector<FakeCloudConnection> records;
    std::deque<FakeCloudScript> scripts;
    FakeCloudScript default_script;
    std::map<std::string, HttpTestReply, std::less<>> http_replies;

    // Upgraded sessions, on the server's thread only.
    std::vector<std::weak_ptr<Session>> sessions;

    // Changes one record under the lock, then notifies after releasing it, so that a woken waiter
    // can take the mutex at once. Callers pass an index and not a reference because records may
    // reallocate when another connection is accepted.
    template <typename F>
    void update(std::size_t index, F&& change)
    {
        {
            std::lock_guard lock(mutex);
            change(records[index]);
        }
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    template <typename Stream>
    asio::awaitable<void> run_session(websocket::stream<Stream> ws, std::size_t index, FakeCloudScript script);

    // Runs `action` on the server's thread and waits for its answer.
    bool on_newest_session(std::function<void(Session&)> action);
};

namespace {

// Owns one upgraded stream and its outgoing queue. The same code serves plain and TLS streams; the
// rest of the server sees only the Session base.
template <typename Stream>
class WsSession final : public Session, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    explicit WsSession(websocket::stream<Stream> ws_)
        : ws(std::move(ws_))
    {
    }

    // A websocket stream allows one message write at a time, so items are queued and a single
    // write_loop() drains them. While is_writing is set a new item is only appended, and the
    // running loop picks it up in order. Must be called on the server's thread, as nothing here is
    // locked.
    void enqueue(Outgoing item) override
    {
        queue.push_back(std::move(item));
        if (is_writing)
            return;
        is_writing = true;
        asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), asio::detached);
    }

    // Static, with the session passed by value, so that the coroutine's frame shares ownership and
    // the stream outlives the write in progress even if the read loop has already ended.
    static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self)
    {
        while (!self->queue.empty()) {
            // Moved into a local that lives across the co_await, because async_write only refers
            // to the text's memory and does not copy it.
            Outgoing item = std::move(self->queue.front());
            self->queue.pop_front();
            beast::error_code error;
            if (auto* text = std::get_if<OutgoingText>(&item)) {
                self->ws.text(true);
                auto [written, size] = co_await self->ws.async_write(asio::buffer(text->text), use_tuple);
                error = written;
            } else if (std::holds_alternative<OutgoingPing>(item)) {
                auto [pinged] = co_await self->ws.async_ping({}, use_tuple);
                error = pinged;
            } else {
                auto const code = std::get<OutgoingClose>(item).code;
                auto [closed] = co_await self->ws.async_close(websocket::close_reason(code), use_tuple);
                error = closed;
            }
            // After a failed write the stream is of no more use, so what is still queued is
            // dropped instead of failing item by item.
            if (error) {
                self->queue.clear();
                break;
            }
        }
        self->is_writing = false;
    }

    websocket::stream<Stream> ws;
    std::deque<Outgoing> queue;
    bool is_writing = false;
};

// Holds only a weak pointer while it waits, so the timer does not keep a finished session alive;
// the loop ends at the first tick that finds it gone or closed. The wait comes first: with an
// interval of 50 ms the first ping is queued after about 50 ms, not at once.
asio::awaitable<void> ping_every(std::weak_ptr<Session> session, std::chrono::milliseconds interval)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(use_tuple);
        auto alive = session.lock();
        if (!alive || !alive->is_open)
            co_return;
        alive->enqueue(OutgoingPing {});
    }
}

// Queues the close once the delay has passed, behind anything still waiting in the queue. If the
// session ended earlier, nothing is sent.
asio::awaitable<void> close_after(std::weak_ptr<Session> session, std::chrono::milliseconds delay, std::uint16_t code)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(use_tuple);
    if (auto alive = session.lock(); alive && alive->is_open)
        alive->enqueue(OutgoingClose { code });
}

}

asio::awaitable<void> FakeCloud::State::accept_loop()
{
    for (;;) {
        auto [error, socket] = co_await acceptor->async_accept(use_tuple);
        // Only a cancelled accept or a closed acceptor ends the loop. Any other error concerns a
        // single attempt, so the loop goes on to the next one.
        if (error == asio::error::operation_aborted || !acceptor->is_open())
            co_return;
        if (error)
            continue;
        // Each connection runs in its own coroutine, so a stalled one does not hold up later
        // attempts.
        asio::co_spawn(io->get_executor(), serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakeCloud::State::serve(tcp::socket socket)
{
    std::size_t index = 0;
    FakeCloudScript script;
    {
        // The record and the script are taken under one lock, which pairs them by order of
        // acceptance. With two scripts queued, attempts 0 and 1 take them and attempt 2 gets a
        // copy of the default.
        std::lock_guard lock(mutex);
        index = records.size();
        records.push_back(FakeCloudConnection { .accepted_at = std::chrono::steady_clock::now() });
        if (scripts.empty()) {
            script = default_script;
        } else {
            script = std::move(scripts.front());
            scripts.pop_front();
        }
    }
    changed.notify_all();

    // Checked before TLS, so the client gets a TCP connection and then not a single byte.
    if (script.is_stalled) {
        tcp::socket held = std::move(socket);
        co_await wait_forever();
        co_return;
    }
    if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        // For example, a client that rejects the certificate ends here: its record has has_ended
        // set and an empty request.
        if (error) {
            update(index, [](FakeCloudConnection& record) { record.has_ended = true; });
            co_return;
        }
        co_await run_session(
            websocket::stream<beast::ssl_stream<beast::tcp_stream>>(std::move(stream)), index, std::move(script));
    } else {
        co_await run_session(
            websocket::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket))), index, std::move(script));
    }
}

template <typename Stream>
asio::awaitable<void> FakeCloud::State::run_session(
    websocket::stream<Stream> ws, std::size_t index, FakeCloudScript script)
{
    auto mark_ended = [this, index] { update(index, [](FakeCloudConnection& record) { record.has_ended = true; }); };
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // Reads the HTTP request from the layer beneath the websocket, so that it can be recorded and
    // answered as plain HTTP before an upgrade is decided.
    if (auto [error, size] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple); error) {
        mark_ended();
        co_return;
    }
    RecordedRequest recorded { .method = std::string(request.method_string()),
        .target = std::string(request.target()) };
    for (auto const& field : request)
        recorded.headers.push_back(
            HttpHeader { .name = std::string(field.name_string()), .value = std::string(field.value()) });
    update(index, [&](FakeCloudConnection& record) { record.request = recorded; });

    // A plain answer instead of an upgrade: a scripted reply to a plain request, or a refusal.
    std::optional<HttpTestReply> answer;
    if (!websocket::is_upgrade(request)) {
        std::lock_guard lock(mutex);
        if (auto found = http_replies.find(recorded.path()); found != http_replies.end())
            answer = found->second;
    }
    // A reply set with on_http() wins over the script's refusal, which applies to upgrades and
    // other requests alike. A plain request with neither falls through to async_accept(), which
    // fails it, so it ends without being upgraded.
    if (!answer && script.refuse_status)
        answer = HttpTestReply::text(*script.refuse_status, "refused by the fake cloud", "text/plain");
    if (answer) {
        http::response<http::string_body> response { static_cast<http::status>(answer->status), 11 };
        // set() replaces a field of the same name, so if a reply lists a header twice the last
        // value is sent.
        for (auto const& header : answer->headers)
            response.set(header.name, header.value);
        response.body() = std::move(answer->body);
        response.keep_alive(false);
        // Derives Content-Length from the body, so it has to come after the body is assigned.
        response.prepare_payload();
        co_await http::async_write(ws.next_layer(), response, use_tuple);
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        mark_ended();
        co_return;
    }

    std::optional<std::string> subprotocol = script.subprotocol;
    // Must be set before async_accept(), which calls the decorator while it builds the response.
    // The lambda holds its own copy of the subprotocol.
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
        if (subprotocol)
            response.set(http::field::sec_websocket_protocol, *subprotocol);
    }));
    if (auto [error] = co_await ws.async_accept(request, use_tuple); error) {
        mark_ended();
        co_return;
    }
    // The stream now belongs to the session; ws is moved from and must not be used below.
    auto session = std::make_shared<WsSession<Stream>>(std::move(ws));
    session->index = index;
    // This coroutine does not suspend between here and the first read. A test woken by is_upgraded
    // that calls send_text() therefore finds the session, and its text goes out after the scripted
    // frames.
    sessions.push_back(session);
    update(index, [](FakeCloudConnection& record) { record.is_upgraded = true; });

    for (auto& frame : script.frames)
        session->enqueue(OutgoingText { std::move(frame) });
    // Without a delay the close joins the queue behind the frames: frames "a" and "b" are written
    // first, then the close.
    if (script.close_code) {
        if (script.close_delay.count() > 0)
            asio::co_spawn(session->ws.get_executor(), close_after(session, script.close_delay, *script.close_code),
                asio::detached);
        else
            session->enqueue(OutgoingClose { *script.close_code });
    }
    if (script.ping_interval.count() > 0)
        asio::co_spawn(session->ws.get_executor(), ping_every(session, script.ping_interval), asio::detached);
    // The suspended frame keeps the session alive. Only the loop below fills received and sets
    // has_ended after an upgrade, so a test that waits for either on such a connection runs into
    // its timeout.
    if (script.stops_reading) {
        co_await wait_forever();
        co_return;
    }

    beast::flat_buffer message;
    for (;;) {
        message.clear();
        auto [error, size] = co_await session->ws.async_read(message, use_tuple);
        if (error) {
            session->is_open = false;
            std::optional<std::uint16_t> code;
            // A received close frame ends the read with error::closed, and its code is kept. Other
            // errors, such as a dropped TCP connection, leave client_close_code empty.
            if (error == websocket::error::closed)
                code = static_cast<std::uint16_t>(session->ws.reason().code);
            update(index, [code](FakeCloudConnection& record) {
                record.has_ended = true;
                record.client_close_code = code;
            });
            co_return;
        }
        // Binary messages are neither recorded nor echoed.
        if (!session->ws.got_text())
            continue;
        std::string text = beast::buffers_to_string(message.data());
        // Recorded before any answer is queued, so a client that has seen the echo can rely on the
        // record. It also has to precede the move of text below.
        update(index, [&text](FakeCloudConnection& record) { record.received.push_back(text); });
        // A ping never reaches the echo branch, even when the script leaves pings unanswered.
        if (text == ping_text) {
            if (script.answers_pings)
                session->enqueue(OutgoingText { std::string(pong_text) });
        } else if (script.echoes) {
            session->enqueue(OutgoingText { std::move(text) });
        }
    }
}

// Posts a search from the newest session backwards and blocks until it has run, which is why the
// lambda may refer to this function's locals. True means that the action ran and queued its item,
// not that the client has received it. Calling this on the server's thread would wait for itself
// forever.
bool FakeCloud::State::on_newest_session(std::function<void(Session&)> action)
{
    if (!thread.joinable())
        return false; // stopped: nothing would run the action
    std::promise<bool> done;
    auto answer = done.get_future();
    asio::post(*io, [this, &done, &action] {
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
            auto session = it->lock();
            if (session && session->is_open) {
                action(*session);
                done.set_value(true);
                return;
            }
        }
        done.set_value(false);
    });
    return answer.get();
}

FakeCloud::FakeCloud(std::shared_ptr<State> state)
    : state_(std::move(state))
{
}

FakeCloud::~FakeCloud()
{
    stop();
}

std::expected<std::unique_ptr<FakeCloud>, std::string> FakeCloud::start(FakeCloudOptions options)
{
    auto state = std::make_shared<State>();
    if (options.tls) {
        auto& context = state->tls.emplace(asio::ssl::context::tls_server);
        if (auto loaded = load_server_certificate(context, *options.tls, "fake cloud"); !loaded)
            return std::unexpected(loaded.error());
    }
    // The hint of 1 tells the context that a single thread will run it.
    state->io = std::make_unique<asio::io_context>(1);
    auto& acceptor = state->acceptor.emplace(*state->io);
    if (auto listening = listen_on_ephemeral_port(acceptor, asio::ip::make_address("127.0.0.1"), "fake cloud");
        !listening)
        return std::unexpected(listening.error());
    state->port = acceptor.local_endpoint().port();
    state->options = std::move(options);
    asio::co_spawn(*state->io, state->accept_loop(), asio::detached);
    // The pending accept gives run() work, so it does not return before stop(). The raw pointer
    // stays valid because stop() joins the thread before it resets io.
    state->thread = std::thread([io = state->io.get()] { io->run(); });
    return std::unique_ptr<FakeCloud>(new FakeCloud(std::move(state)));
}

// The order matters: the thread is joined first, so nothing runs while the rest is torn down, and
// the acceptor goes before the context it depends on. Destroying the context destroys the
// suspended coroutines and closes their sockets. Records stay readable, but connections cut off
// here do not get has_ended. A second call returns at once.
void FakeCloud::stop()
{
    if (!state_->thread.joinable())
        return;
    state_->io->stop();
    state_->thread.join();
    state_->sessions.clear();
    state_->acceptor.reset();
    state_->io.reset();
}

void FakeCloud::script(FakeCloudScript script)
{
    std::lock_guard lock(state_->mutex);
    state_->scripts.push_back(std::move(script));
}

void FakeCloud::on_http(std::string path, HttpTestReply reply)
{
    std::lock_guard lock(state_->mutex);
    // A later reply for the same path replaces the earlier one.
    state_->http_replies.insert_or_assign(std::move(path), std::move(reply));
}

void FakeCloud::set_default_script(FakeCloudScript script)
{
    std::lock_guard lock(state_->mutex);
    // Affects only attempts accepted from now on; earlier ones already hold their own copy.
    state_->default_script = std::move(script);
}

std::string FakeCloud::url(std::string_view path_and_query) const
{
    return fmt::format("{}://127.0.0.1:{}{}", state_->options.tls ? "wss" : "ws", state_->port, path_and_query);
}

std::uint16_t FakeCloud::port() const
{
    return state_->port;
}

bool FakeCloud::send_text(std::string text)
{
    return state_->on_newest_session([&text](Session& session) { session.enqueue(OutgoingText { std::move(text) }); });
}

bool FakeCloud::close_newest(std::uint16_t code)
{
    return state_->on_newest_session([code](Session& session) { session.enqueue(OutgoingClose { code }); });
}

std::vector<FakeCloudConnection> FakeCloud::connections() const
{
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool FakeCloud::wait_until(std::function<bool(std::vector<FakeCloudConnection> const&)> const& condition,
    std::chrono::milliseconds timeout) const
{
    // The condition runs with the mutex held, so it must look only at the records it is given;
    // calling connections() from it would lock the same mutex again. It is tested before the first
    // wait, so one that already holds returns true at once.
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return condition(state_->records); });
}

std::vector<std::string> FakeCloud::received_without_pings() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> texts;
    // Texts are grouped by connection in order of acceptance, not merged by time of arrival.
    for (auto const& record : state_->records) {
        for (auto const& text : record.received) {
            if (text != ping_text)
                texts.push_back(text);
        }
    }
    return texts;
}

}
