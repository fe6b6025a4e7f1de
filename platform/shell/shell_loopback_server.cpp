// The network side of the test shell (shell_loopback.h): one thread runs the listening socket and
// every connection as coroutines; each request is checked for what the network can see (origin,
// method, a key present, a readable body) and then handed to the UI thread, which checks the key
// against its windows and answers.
#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <exception>

#include "common/json/json_writer.h"
#include "common/logging/logging.h"
#include "platform/shell/shell_loopback_impl.h"

namespace zarn::platform::shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Answers HTTP requests and websocket upgrades on one network thread, where each connection is a
// coroutine, so connection state needs no locks. A request is parsed in serve_connection and
// routed by path to a call or a page, while an upgrade goes to serve_events. Whatever needs the
// windows crosses to the UI thread through on_ui, which suspends the coroutine and resumes it on
// the network thread with the result. For events the direction is reversed: the UI thread posts
// batches into a LoopbackEventsSocket, whose write_loop drains them. The server must be stopped
// before the state it runs on is destroyed.
auto& log = common::logging::logger("zarn_platform::shell");

// Makes an awaited operation return its error as the first tuple element instead of throwing, so a
// closed connection or a cancelled timer is an ordinary result that the loops below can test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view ipc_prefix = "/ipc/";
constexpr std::string_view events_path = "/events";
constexpr std::string_view key_query_name = "zarnTestKey";
constexpr std::string_view key_header_name = "Zarn-Test-Key";
constexpr std::string_view asset_cookie_name = "zarnTestAssets";

std::string_view view(beast::string_view text)
{
    return std::string_view(text.data(), text.size());
}

std::string json_string(std::string_view text)
{
    std::string out;
    common::json::append_string(out, text);
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The command's path segment decoded; none for a malformed escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it,
            // while "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= text.size())
                return std::nullopt;
            int const high = hex_value(text[i + 1]);
            int const low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so "%00" is refused just as a raw NUL is.
        if (c == '\0')
            return std::nullopt;
        out += c;
    }
    return out;
}

// Compares in time that depends only on the length.
bool secrets_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Differing bits pile up here and the loop has no early exit, so the time taken does not tell
    // how many leading characters matched. For 'a' against 'c', 0x61 ^ 0x63 leaves 0x02, which
    // later equal characters cannot clear.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A target's window key (the zarnTestKey query parameter), and the target without it and without
// any fragment, as the asset handler gets it.
struct SplitTarget {
    std::optional<std::string> key;
    std::string without_key;
};

// Walks the query one parameter at a time and rebuilds it without the key.
// "/a.html?zarnTestKey=k1&x=1#top" gives the key "k1" and "/a.html?x=1"; with the key as the sole
// parameter the "?" goes too. Nothing is percent-decoded here, and if the key is repeated, the
// last one counts.
SplitTarget split_target(std::string_view target)
{
    target = target.substr(0, target.find('#'));
    auto const question = target.find('?');
    SplitTarget split { .key = std::nullopt, .without_key = std::string(target.substr(0, question)) };
    if (question == std::string_view::npos)
        return split;
    std::string kept;
    std::string_view query = target.substr(question + 1);
    while (true) {
        auto const amp = query.find('&');
        std::string_view const parameter = query.substr(0, amp);
        std::string_view const name = parameter.substr(0, parameter.find('='));
        if (name == key_query_name) {
            // "zarnTestKey" without "=" yields an empty key, which is not the same as no key: the
            // optional is set, and callers have to test for emptiness themselves.
            auto const equals = parameter.find('=');
            split.key
                = std::string(equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1));
        } else if (!parameter.empty()) {
            kept += kept.empty() ? "" : "&";
            kept += parameter;
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    if (!kept.empty())
        split.without_key += "?" + kept;
    return split;
}

// The value of the cookie called `name` in a Cookie header ("a=1; b=2").
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name)
{
    // The first pair with the name wins, and pairs without "=" are skipped. The result points into
    // the header text, so it must be used while the request is alive.
    while (!header.empty()) {
        auto const semicolon = header.find(';');
        std::string_view pair = header.substr(0, semicolon);
        while (pair.starts_with(' '))
            pair.remove_prefix(1);
        auto const equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name)
            return pair.substr(equals + 1);
        if (semicolon == std::string_view::npos)
            break;
        header.remove_prefix(semicolon + 1);
    }
    return std::nullopt;
}

// Leaves the framing open: the caller still has to set keep_alive and then call prepare_payload(),
// which derives Content-Length from the body. Only the HTTP version is taken from the request, so
// a request whose body was not read will do.
Response make_response(Request const& request, unsigned status, std::string_view content_type, std::string body)
{
    Response response(static_cast<http::status>(status), request.version());
    response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    return response;
}

Response call_response(Request const& request, InvokeReply reply)
{
    return make_response(request, static_cast<unsigned>(reply.status), "application/json", std::move(reply.body_json));
}

Response refuse(Request const& request, std::string_view path, std::string_view why)
{
    // Callers pass the path already cut at "?" or "#". Logging the request's target here instead
    // would write window keys into the log.
    ZARN_LOG_WARN(log, "refused {} {}: {}", view(request.method_string()), path, why);
    return call_response(request, InvokeReply { .status = 403, .body_json = json_string(why) });
}

// Keeps a process started by this one from inheriting the descriptor, which would hold the port or
// the connection open after the shell has closed its own copy. The existing flags are read first
// so that they are preserved.
void set_close_on_exec(int descriptor)
{
    int const flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

// Completion handler of the spawned coroutines. It receives a null pointer when the coroutine
// ended normally; an exception is logged here and so ends that one coroutine rather than leaving
// io.run() and taking the network thread down.
void report_escape(std::exception_ptr escaped)
{
    if (!escaped)
        return;
    try {
        std::rethrow_exception(escaped);
    } catch (std::exception const& error) {
        ZARN_LOG_ERROR(log, "test shell connection failed: {}", error.what());
    } catch (...) {
        ZARN_LOG_ERROR(log, "test shell connection failed");
    }
}

// A queue entry is either a message or an end-of-batch marker. With the marker in the same queue,
// `after` runs only once the messages ahead of it have been written or dropped.
struct Outgoing {
    std::string text;
    // Set on the marker that ends a batch instead of a message.
    std::function<void()> after;
};

// One page's events websocket. Network thread only, apart from send() and close(), which post.
class LoopbackEventsSocket final : public EventsSocket, public std::enable_shared_from_this<LoopbackEventsSocket> {
public:
    explicit LoopbackEventsSocket(beast::tcp_stream stream)
        : ws(std::move(stream))
        , wake(ws.get_executor())
    {
    }

    void send(std::vector<std::string> messages, std::function<void()> after) override
    {
        // The lambda owns the socket through shared_from_this(), so it lives until the posted work
        // has run even if its window lets go of it meanwhile. This requires the socket to be held
        // by a shared_ptr from the start, as serve_events does.
        asio::post(ws.get_executor(),
            [self = shared_from_this(), messages = std::move(messages), after = std::move(after)]() mutable {
                if (self->is_ended) {
                    after();
                    return;
                }
                for (auto& message : messages)
                    self->outgoing.push_back(Outgoing { .text = std::move(message), .after = {} });
                // An empty batch still queues its marker, so `after` is called for it too. For two
                // messages "a" and "b" the queue grows by three entries: a, b, marker.
                self->outgoing.push_back(Outgoing { .text = {}, .after = std::move(after) });
                self->wake.cancel();
            });
    }

    void close() override
    {
        asio::post(ws.get_executor(), [self = shared_from_this()] {
            // Only a flag, so that write_loop can drain the queue before it closes. If the
            // handshake is still running, the flag stays set until the writer starts.
            self->is_closing = true;
            self->wake.cancel();
        });
    }

    // The socket is done with: what is queued is dropped, and every batch's `after` still runs.
    void end()
    {
        // Runs up to twice, from the writer and from the reader, whichever stops first. The queue
        // is moved out before the callbacks run, so the second call finds it empty and no `after`
        // is called twice. The cancel at the end wakes a writer that is still waiting, which then
        // sees is_ended and leaves.
        is_ended = true;
        auto pending = std::move(outgoing);
        outgoing.clear();
        for (auto& item : pending)
            if (item.after)
                item.after();
        wake.cancel();
    }

    // Writes the queue in order, one frame in flight at a time; closes when asked to once the
    // queue is empty.
    asio::awaitable<void> write_loop()
    {
        auto self = shared_from_this();
        for (;;) {
            // The timer is set to the end of time and so acts as a signal: send(), close() and
            // end() cancel it. No wake-up is lost between the test and the wait, because those
            // changes run on this same thread. The conditions are tested again after each wake-up,
            // as a cancel does not say what changed.
            while (outgoing.empty() && !is_closing && !is_ended) {
                wake.expires_at(asio::steady_timer::time_point::max());
                co_await wake.async_wait(use_tuple);
            }
            if (is_ended)
                break;
            if (outgoing.empty()) {
                // Closing also makes the pending read in serve_events fail, which is how the
                // reading side learns that the websocket is over.
                co_await ws.async_close(websocket::close_code::normal, use_tuple);
                break;
            }
            // Moved into the coroutine's frame because async_write only refers to the text: it
            // must stay put until the write completes, while send() may be adding to the queue.
            Outgoing item = std::move(outgoing.front());
            outgoing.pop_front();
            if (item.after) {
                item.after();
                continue;
            }
            ws.text(true);
            auto [error, written] = co_await ws.async_write(asio::buffer(item.text), use_tuple);
            // The failed entry is a message, so the marker of its batch is still queued and end()
            // calls its `after`. If "a" fails in a, b, marker, then "b" is dropped and the
            // callback still runs.
            if (error)
                break;
        }
        end();
    }

    websocket::stream<beast::tcp_stream> ws;
    // Declared after ws, since members are initialised in declaration order and the constructor
    // takes this timer's executor from ws.
    asio::steady_timer wake;
    std::deque<Outgoing> outgoing;
    bool is_closing = false;
    bool is_ended = false;
};

}

struct LoopbackServer::State {
    State(ShellLoopback::Impl& shell_in, LoopbackLimits limits_in)
        : shell(shell_in)
        , limits(limits_in)
    {
    }

    ShellLoopback::Impl& shell;
    LoopbackLimits const limits;
    // Declared before the acceptor, so that it outlives it; every socket of the server belongs to it.
    asio::io_context io { 1 };
    tcp::acceptor acceptor { io };
    // The port and the origin are written before the network thread starts and not changed
    // afterwards, which is why any thread may read them without a lock.
    std::uint16_t port = 0;
    std::string origin;
    std::thread thread;
    bool is_stopped = false;

    // Runs `start` on the UI thread with a completion that resumes the awaiting coroutine with its
    // result; the completion may be called later, from the UI thread, exactly once.
    template <typename Result, typename Start>
    auto on_ui(Start start)
    {
        // async_initiate calls this with the handler that resumes the coroutine. The handler can
        // be moved but not copied, whereas std::function needs a copyable target, so it sits in a
        // shared slot that the copies of `complete` have in common.
        auto initiate = [this, start = std::move(start)](auto handler) mutable {
            using Handler = decltype(handler);
            auto executor = asio::get_associated_executor(handler, io.get_executor());
            auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
            std::function<void(Result)> complete = [slot, executor](Result result) {
                // The first completion empties the slot, so a further call through any copy does
                // nothing instead of resuming the coroutine twice.
                if (!slot->has_value())
                    return;
                Handler resume = std::move(**slot);
                slot->reset();
                // Completions arrive on the UI thread. Posting to the handler's executor brings
                // the coroutine back to the network thread, where its stream and buffers may be
                // touched.
                asio::post(executor, [resume = std::move(resume), result = std::move(result)]() mutable {
                    std::move(resume)(std::move(result));
                });
            };
            // The queue closes only once the network thread has stopped (the shell's destructor);
            // the work it drops then takes the waiting coroutine with it.
            shell.queue->post(
                [start = std::move(start), complete = std::move(complete)]() mutable { start(complete); });
        };
        return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
            std::move(initiate), asio::use_awaitable);
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            if (error == asio::error::operation_aborted)
                co_return;
            if (error) {
                ZARN_LOG_DEBUG(log, "test shell accept: {}", error.message());
                continue;
            }
            set_close_on_exec(socket.native_handle());
            // Spawned rather than awaited, so that a connection waiting for the UI thread does not
            // hold up accepting the next one.
            asio::co_spawn(io, serve_connection(std::move(socket)), report_escape);
        }
    }

    asio::awaitable<void> serve_connection(tcp::socket socket)
    {
        beast::tcp_stream stream(std::move(socket));
        // Outlives the single request on purpose: a read may take in bytes of the next request,
        // and they must still be here when the loop comes round. The parser, in contrast, serves
        // one message and is made anew.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(limits.max_request_body_bytes);
            stream.expires_after(limits.request_read_timeout);
            auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
            // The deadline covers reading alone. A call may take long on the UI thread, for
            // instance while it waits for something else, and the websocket brings its own
            // timeouts, which must not compete with one left on this stream.
            stream.expires_never();
            if (read_error == http::error::body_limit) {
                Request const& head = parser.get();
                Response response
                    = make_response(head, 413, "application/json", json_string("the request body is too large"));
                // Part of the body may still be unread, and on a kept-alive connection it would be
                // taken for the next request, so the connection ends here.
                response.keep_alive(false);
                response.prepare_payload();
                stream.expires_after(limits.response_write_timeout);
                co_await http::async_write(stream, response, use_tuple);
                break;
            }
            if (read_error)
                break;
            Request request = parser.release();
            // Tested before any routing, so an upgrade request for "/ipc/x" does not reach the
            // call code but gets the 404 of serve_events.
            if (websocket::is_upgrade(request)) {
                co_await serve_events(std::move(stream), std::move(request));
                // The stream has been moved away, so the shutdown below must not be reached.
                co_return;
            }
            Response response = co_await answer(request);
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            stream.expires_after(limits.response_write_timeout);
            auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
            stream.expires_never();
            if (write_error || !response.keep_alive())
                break;
        }
        // Closes only the sending side, which marks the end of the answer for the peer. An error
        // means that the peer is already gone, and there is nothing left to do about it.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<Response> answer(Request const& request)
    {
        std::string_view const target = view(request.target());
        if (!target.starts_with('/'))
            co_return make_response(request, 400, "text/plain", "bad request");
        // Cuts the query and fragment: "/ipc/save?x=1" becomes "/ipc/save". The prefix includes
        // its last slash, so a plain "/ipc" is treated as a page. The views stay valid across the
        // awaits because the request lives in serve_connection's frame.
        std::string_view const path = target.substr(0, target.find_first_of("?#"));
        if (path.starts_with(ipc_prefix))
            co_return co_await answer_call(request, path);
        co_return co_await answer_page(request, target, path);
    }

    asio::awaitable<Response> answer_call(Request const& request, std::string_view path)
    {
        // A missing header reads as empty text and so fails this comparison as well; a call
        // without Origin is refused.
        if (view(request[http::field::origin]) != origin)
            co_return refuse(request, path, "the request does not come from a page of this shell");
        std::string key(view(request[key_header_name]));
        if (key.empty())
            co_return refuse(request, path, "the request does not carry a window's key");
        if (request.method() != http::verb::post)
            co_return call_response(
                request, InvokeReply { .status = 405, .body_json = json_string("calls are POST requests") });
        std::string_view const encoded = path.substr(ipc_prefix.size());
        auto command = percent_decode(encoded);
        if (!command || command->empty())
            co_return call_response(request, command_not_found_reply(encoded));
        // A body that cannot be read is not answered here. The error travels in the payload to
        // start_call, so the key is looked up on the UI thread in that case too.
        auto payload = read_invoke_body(*command, view(request[http::field::content_type]), request.body());

        auto start = [shell = &shell, key = std::move(key), command = std::move(*command),
                         payload = std::move(payload)](std::function<void(InvokeReply)> const& complete) mutable {
            shell->start_call(key, std::move(command), std::move(payload),
                [complete](InvokeReply reply) { complete(std::move(reply)); });
        };
        InvokeReply reply = co_await on_ui<InvokeReply>(std::move(start));
        co_return call_response(request, std::move(reply));
    }

    asio::awaitable<Response> answer_page(Request const& request, std::string_view target, std::string_view path)
    {
        std::string_view const origin_header = view(request[http::field::origin]);
        // Unlike for calls, a missing Origin is accepted, since browsers leave it out when they
        // simply open an address or load many kinds of subresource.
        if (!origin_header.empty() && origin_header != origin)
            co_return refuse(request, path, "the request does not come from a page of this shell");
        if (request.method() != http::verb::get)
            co_return make_response(request, 405, "text/plain", "pages are GET requests");
        SplitTarget split = split_target(target);
        auto const cookie = cookie_value(view(request[http::field::cookie]), asset_cookie_name);
        bool const has_asset_cookie = cookie && secrets_equal(*cookie, shell.asset_secret);

        auto start = [shell = &shell, key = std::move(split.key), has_asset_cookie,
                         asset_path = std::move(split.without_key)](std::function<void(PageAnswer)> const& complete) {
            complete(shell->answer_page(key, has_asset_cookie, asset_path));
        };
        PageAnswer answered = co_await on_ui<PageAnswer>(std::move(start));

        Response response(static_cast<http::status>(answered.response.status), request.version());
        for (auto const& [name, value] : answered.response.headers) {
            // The framing is this server's to set.
            if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding"))
                continue;
            // insert() rather than set(), so that headers which occur more than once, such as
            // several Set-Cookie lines, are all kept.
            response.insert(name, value);
        }
        if (answered.sets_asset_cookie)
            response.insert(http::field::set_cookie,
                std::string(asset_cookie_name) + "=" + shell.asset_secret + "; Path=/; HttpOnly; SameSite=Strict");
        response.body() = std::move(answered.response.body);
        co_return response;
    }

    // Takes the stream by reference, so the caller must await it while the stream is alive. The
    // connection is not used for another request afterwards.
    asio::awaitable<void> write_refusal(beast::tcp_stream& stream, Response response)
    {
        response.keep_alive(false);
        response.prepare_payload();
        stream.expires_after(limits.response_write_timeout);
        co_await http::async_write(stream, response, use_tuple);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> serve_events(beast::tcp_stream stream, Request request)
    {
        std::string_view const target = view(request.target());
        std::string const path(target.substr(0, target.find_first_of("?#")));
        if (path != events_path) {
            co_await write_refusal(stream, make_response(request, 404, "text/plain", "not found"));
            co_return;
        }
        if (view(request[http::field::origin]) != origin) {
            co_await write_refusal(
                stream, refuse(request, path, "the request does not come from a page of this shell"));
            co_return;
        }
        // The key comes from the query here, not from the header as for calls, because a browser's
        // WebSocket interface cannot add request headers.
        auto key = split_target(target).key;
        if (!key || key->empty()) {
            co_await write_refusal(stream, refuse(request, path, "the request does not carry a window's key"));
            co_return;
        }

        auto socket = std::make_shared<LoopbackEventsSocket>(std::move(stream));
        // The socket belongs to its window before the handshake, so that nothing sent to the page
        // once it sees the socket open can miss it; it waits in the queue until the writer starts.
        auto start = [shell = &shell, key = std::move(*key), socket](
                         std::function<void(std::optional<std::uint64_t>)> const& complete) {
            complete(shell->attach_socket(key, socket));
        };
        std::optional<std::uint64_t> window_id = co_await on_ui<std::optional<std::uint64_t>>(std::move(start));
        if (!window_id) {
            // The stream was moved into the socket above, so the refusal goes out through the
            // websocket's lower layer, still as plain HTTP because no handshake has taken place.
            co_await write_refusal(
                socket->ws.next_layer(), refuse(request, path, "the request does not carry a window's key"));
            co_return;
        }

        // Sets a handshake limit and an idle limit with pings, so a peer that vanished without
        // closing makes the read below fail instead of hanging forever.
        socket->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // The upgrade request was already read by the HTTP parser, so it is passed in; otherwise
        // the websocket would wait for a second one.
        auto [accept_error] = co_await socket->ws.async_accept(request, use_tuple);
        if (!accept_error) {
            // Started only after the handshake, as no frame may be written before it. The writer
            // runs beside the read loop: a websocket stream allows one read and one write to be
            // pending together.
            asio::co_spawn(io, socket->write_loop(), report_escape);
            beast::flat_buffer buffer;
            // The page sends nothing; reading is how the close (or a vanished peer) is noticed.
            for (;;) {
                auto [read_error, read_bytes] = co_await socket->ws.async_read(buffer, use_tuple);
                if (read_error)
                    break;
                buffer.consume(buffer.size());
            }
        }
        // Reached after a failed handshake as well, where no writer was ever started; this call is
        // then what runs the `after` of batches queued meanwhile.
        socket->end();
        // The raw pointer does not keep the socket alive, so it can serve only to tell sockets
        // apart. If a reloaded page has already attached a new socket, the late report about the
        // old one does not match it.
        shell.queue->post([shell = &shell, id = *window_id, raw = static_cast<EventsSocket const*>(socket.get())] {
            shell->detach_socket(id, raw);
        });
    }
};

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    ShellLoopback::Impl& shell, LoopbackLimits limits)
{
    auto state = std::make_unique<State>(shell, limits);
    tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), 0);
    beast::error_code error;
    state->acceptor.open(endpoint.protocol(), error);
    if (error)
        return std::unexpected("open the listening socket: " + error.message());
    set_close_on_exec(state->acceptor.native_handle());
    state->acceptor.bind(endpoint, error);
    if (error)
        return std::unexpected("bind 127.0.0.1: " + error.message());
    state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return std::unexpected("listen: " + error.message());
    // Port 0 was bound, so the real number is known only from the local endpoint.
    state->port = state->acceptor.local_endpoint().port();
    state->origin = "http://127.0.0.1:" + std::to_string(state->port);

    // The State is on the heap and its address survives the move into the LoopbackServer below, so
    // the thread and the coroutines may hold this pointer.
    State* raw = state.get();
    // Spawned before the thread starts, because io.run() returns at once when there is no work.
    asio::co_spawn(raw->io, raw->accept_loop(), report_escape);
    raw->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

LoopbackServer::~LoopbackServer()
{
    // Must come before the members go: destroying a std::thread that is still joinable terminates
    // the process, and the coroutines use the State.
    stop();
}

std::uint16_t LoopbackServer::port() const
{
    return state_->port;
}

std::string const& LoopbackServer::origin() const
{
    return state_->origin;
}

void LoopbackServer::stop()
{
    if (state_->is_stopped)
        return;
    state_->is_stopped = true;
    // Makes run() return without finishing pending work. Coroutines that are waiting stay
    // suspended until the io_context is destroyed. Because of the join, this must not be called
    // from the network thread itself.
    state_->io.stop();
    if (state_->thread.joinable())
        state_->thread.join();
}

}
