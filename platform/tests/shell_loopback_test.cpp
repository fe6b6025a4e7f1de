/*
 * Runs a loopback shell inside the test process and checks it from outside, over real HTTP
 * requests and events websockets. The test's thread acts as the shell's UI thread: a helper thread
 * or a socket client does the blocking network work while the test keeps calling run_until so that
 * the shell can answer. The same driver serves two setups: a harness that plugs this shell into
 * the typed conformance suite, and a fixture whose hooks record what reaches them. In both, a
 * window must be created first, because its key opens its calls and its socket.
 */
#include "platform/shell/shell_loopback.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>
#include <future>
#include <map>
#include <set>

#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "platform/tests/shell_conformance.h"

namespace zarn::platform::shell::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using common::http::HttpHeader;
using common::http::HttpRequest;

// A page's events websocket, as a browser would open it: its own thread and I/O context, the
// Origin header it is given, and every text frame it receives kept in order.
class EventsClient {
public:
    // The coroutine is spawned before the thread starts, so io_.run() finds work and does not
    // return at once. The target and origin go in as by-value parameters, so they live in the
    // coroutine frame after the constructor has returned.
    EventsClient(std::uint16_t port, std::string const& key, std::string origin)
    {
        asio::co_spawn(io_, run(port, "/events?zarnTestKey=" + key, std::move(origin)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // Stops the I/O context without a websocket close handshake, then joins. A coroutine still
    // waiting in a read is destroyed with io_, which also drops the connection. The join must come
    // first, because the thread uses the members below.
    ~EventsClient()
    {
        io_.stop();
        thread_.join();
    }

    // Stays true after the socket has closed: nothing resets it, so it means that the handshake
    // once succeeded. Ask is_closed() for the end of the connection.
    bool is_open() const
    {
        std::lock_guard lock(mutex_);
        return is_open_;
    }
    // The handshake's status when the server refused it (0 otherwise).
    int refused_status() const
    {
        std::lock_guard lock(mutex_);
        return refused_status_;
    }
    // Becomes true for each way the connection can end: a failed connect, a refused handshake, or
    // a read error after a successful one.
    bool is_closed() const
    {
        std::lock_guard lock(mutex_);
        return is_closed_;
    }
    // Returns a copy, so a test can walk the list without holding the lock while the I/O thread
    // goes on adding to it.
    std::vector<Value> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    asio::awaitable<void> run(std::uint16_t port, std::string target, std::string origin)
    {
        // Errors come back as the first tuple element instead of as exceptions, so each co_await
        // is followed by a plain check and run() can record how the connection ended.
        constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
        websocket::stream<beast::tcp_stream> ws(io_);
        auto [connect_error] = co_await beast::get_lowest_layer(ws).async_connect(
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
        if (connect_error) {
            finish_closed();
            co_return;
        }
        // Beast applies the decorator to the upgrade request before sending it. An empty origin
        // leaves the header out altogether, which differs from sending an empty one.
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (!origin.empty())
                request.set(beast::http::field::origin, origin);
        }));
        // Passed to the handshake so that the server's reply can be read even when the upgrade is
        // declined; the error code alone would not carry the HTTP status.
        websocket::response_type response;
        auto [handshake_error]
            = co_await ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target, use_tuple);
        if (handshake_error) {
            // Status and closed flag change under one lock. A waiter that sees is_closed() can
            // therefore read refused_status() at once, as the tests do after open_events().
            // Calling finish_closed() here would lock the same non-recursive mutex twice.
            std::lock_guard lock(mutex_);
            refused_status_ = static_cast<int>(response.result_int());
            is_closed_ = true;
            co_return;
        }
        {
            std::lock_guard lock(mutex_);
            is_open_ = true;
        }
        beast::flat_buffer buffer;
        for (;;) {
            auto [read_error, read_bytes] = co_await ws.async_read(buffer, use_tuple);
            if (read_error)
                break;
            auto parsed = common::json::parse(beast::buffers_to_string(buffer.data()));
            // async_read appends to the buffer. Without this, the second message would be parsed
            // together with the first and come out as invalid JSON.
            buffer.consume(buffer.size());
            // Taken after parsing and released at the end of each pass, so the mutex is not held
            // while the coroutine waits for the next message.
            std::lock_guard lock(mutex_);
            // A frame that does not parse still takes its place in the list, as a string, so that
            // counts and order stay true and a comparison with the expected events fails visibly.
            messages_.push_back(parsed ? std::move(*parsed) : Value("not JSON"));
        }
        finish_closed();
    }

    void finish_closed()
    {
        std::lock_guard lock(mutex_);
        is_closed_ = true;
    }

    // Declared first and so destroyed last, after the thread is joined. The hint of 1 fits the
    // single thread that runs it.
    asio::io_context io_ { 1 };
    std::thread thread_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    bool is_open_ = false;
    bool is_closed_ = false;
    int refused_status_ = 0;
    std::vector<Value> messages_;
};

// As the page module puts a command into its one path segment (encodeURIComponent).
std::string percent_encode(std::string_view text)
{
    std::string out;
    for (char const c : text) {
        // std::isalnum is undefined for negative values, and a signed char above 0x7F would give a
        // negative index into the digits below.
        auto const byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
            out += c;
        } else {
            constexpr char digits[] = "0123456789ABCDEF";
            out += '%';
            // High half first, then low: '|' is 0x7C and becomes %7C, ':' is 0x3A and becomes %3A.
            // "plugin:event|listen" thus turns into "plugin%3Aevent%7Clisten", the form some tests
            // write out by hand.
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

// What a test sees of an HTTP exchange. Status 0 means that no response came at all, and the body
// then holds the client's error text, so a failed status check can still be explained.
struct Answer {
    int status = 0;
    std::string body;
    std::vector<HttpHeader> headers;

    std::optional<std::string_view> header(std::string_view name) const
    {
        return common::http::find_header(headers, name);
    }
};

// The test's thread is the shell's UI thread: HTTP requests go out from a helper thread while the
// test thread lets the shell work.
class LoopbackDriver {
public:
    // Keeps a reference to the shell, so the shell must outlive each use of the driver. Both
    // owners declare the shell before the driver, which destroys the driver first.
    explicit LoopbackDriver(ShellLoopback& shell)
        : shell_(shell)
        , client_(std::move(*common::http::HttpClient::create()))
    {
    }

    // Performs the request on another thread and runs the shell here until the answer is in. Doing
    // both on this thread would block: the request would wait for a handler that gets no chance to
    // run. The total timeout is set to 10 s whatever the caller put there, which also bounds the
    // get() below if run_until gives up first.
    Answer send(HttpRequest request)
    {
        request.timeouts.total_timeout = 10s;
        auto pending
            = std::async(std::launch::async, [this, request = std::move(request)] { return client_.perform(request); });
        // wait_for(0s) polls without blocking. It relies on std::launch::async: a deferred task
        // would report deferred, not ready, and would not start until get().
        shell_.run_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 10s);
        auto result = pending.get();
        if (!result)
            return Answer { .status = 0, .body = result.error().text, .headers = {} };
        return Answer { .status = result->status, .body = result->body, .headers = result->headers };
    }

    // A call as the page holding `key` makes it; `command` as it goes into the address (encoded).
    Answer call(std::string const& key, std::string const& command, std::string body,
        std::string content_type = "application/json")
    {
        return send(HttpRequest {
            .method = "POST",
            .url = shell_.origin() + "/ipc/" + command,
            .headers = { { "Content-Type", content_type }, { "Origin", shell_.origin() }, { "Zarn-Test-Key", key } },
            .body = std::move(body),
        });
    }

    // Adds neither Origin nor key by itself, like a plain navigation. A test puts the key into the
    // query, or passes a cookie or an Origin in the headers.
    Answer get(std::string const& path_and_query, std::vector<HttpHeader> headers = {})
    {
        return send(
            HttpRequest { .method = "GET", .url = shell_.origin() + path_and_query, .headers = std::move(headers) });
    }

    // Without an origin the shell's own is used; an empty string sends no Origin header. The
    // client is returned whether the socket opened or was refused, so callers check is_open() or
    // refused_status().
    std::unique_ptr<EventsClient> open_events(std::string const& key, std::optional<std::string> origin = std::nullopt)
    {
        auto client = std::make_unique<EventsClient>(shell_.port(), key, origin.value_or(shell_.origin()));
        // The shell gives the socket to its window before the handshake ends.
        shell_.run_until([&] { return client->is_open() || client->is_closed(); }, 10s);
        return client;
    }

private:
    ShellLoopback& shell_;
    common::http::HttpClient client_;
};

// Gives the typed conformance suite a uniform way to open pages, make calls and read events on
// this shell. The hooks capture this, so the object must stay where it was built.
class LoopbackHarness {
public:
    // These three may be set or replaced after construction, because the hooks look at them on
    // each call. Left empty, commands reports a command as not handled, access lets everything
    // through and window_events does nothing.
    InvokeHandler commands;
    CommandAccessCheck access;
    WindowEventHandler window_events;

    LoopbackHarness()
    {
        auto created = ShellLoopback::create(ShellLoopbackOptions {
            .hooks = ShellHooks {
                .invoke = [this](InvokeCall call) { return commands && commands(std::move(call)); },
                .assets = {},
                .access_check =
                    [this](std::string_view command, std::string_view label) {
                        // The harness registers for its sync marker before the test's check applies.
                        bool const is_harness_listen
                            = command == "plugin:event|listen" && !ready_.contains(std::string(label));
                        // While open_page("main") runs, ready_ lacks "main", so its listen call
                        // passes even if access would refuse it. Once the label is in ready_, a
                        // further listen from that window is put to access like other commands.
                        return is_harness_listen || !access || access(command, label);
                    },
                .window_events =
                    [this](std::string_view label, WindowEvent& event) {
                        // Forgetting the label gives a window opened again under the same name its
                        // exemption back; otherwise a strict access check could block the new
                        // page's marker registration.
                        if (event.kind() == WindowEventKind::Destroyed)
                            ready_.erase(std::string(label));
                        if (window_events)
                            window_events(label, event);
                    },
            } });
        if (!created) {
            ADD_FAILURE() << created.error();
            return;
        }
        // The driver refers to the object behind shell_, so shell_ has to be filled before the
        // driver is made.
        shell_ = std::move(*created);
        driver_.emplace(*shell_);
    }

    Shell& shell() { return *shell_; }

    // The order matters: creating the window makes the key, the key opens the socket, and the
    // listen call lets messages() see its marker. The label joins ready_ last, when the harness
    // needs no more exemption. A failed ASSERT leaves only this method; the calling test goes on.
    void open_page(std::string const& label)
    {
        ASSERT_TRUE(shell_->create_window(WindowOptions { .label = label, .page = "index.html", .title = label }));
        keys_[label] = *shell_->window_key(label);
        clients_[label] = driver_->open_events(keys_[label]);
        ASSERT_TRUE(shell_->has_events_socket(label));
        ASSERT_EQ(
            driver_->call(keys_[label], percent_encode("plugin:event|listen"), R"({"event":"test:sync"})").status, 200);
        ready_.insert(label);
    }

    // Takes the plain command name and encodes it here, unlike the driver's call(), which expects
    // it encoded. The at() throws std::out_of_range for a label that no open_page() has stored.
    InvokeReply call(std::string const& label, std::string const& command, Value const& args)
    {
        auto answer = driver_->call(keys_.at(label), percent_encode(command), common::json::write(args));
        return InvokeReply { answer.status, answer.body };
    }

    // What the page received so far: an event sent after everything else marks the end.
    std::vector<Value> messages(std::string const& label)
    {
        // A fresh id for each call keeps an earlier marker from matching. The first call waits for
        // payload 1; the second finds that marker still in the list but waits for payload 2, so it
        // does not return before newer events have arrived.
        auto const id = next_sync_++;
        EXPECT_TRUE(shell_->emit_to(label, "test:sync", Value(id)));
        auto& client = *clients_.at(label);
        auto const is_marker = [id](Value const& message) {
            return message.value("event", "") == "test:sync" && message.value("payload", Value()) == Value(id);
        };
        EXPECT_TRUE(shell_->run_until([&] { return std::ranges::any_of(client.messages(), is_marker); }, 10s));
        // Markers are left out, so tests see only their own events. The list starts at the opening
        // of the page, not at the previous messages() call.
        std::vector<Value> received;
        for (auto const& message : client.messages())
            if (message.value("event", "") != "test:sync")
                received.push_back(message);
        return received;
    }

    bool wait_until(std::function<bool()> const& condition) { return shell_->run_until(condition, 10s); }

private:
    std::unique_ptr<ShellLoopback> shell_;
    std::optional<LoopbackDriver> driver_;
    // Window keys by label, as handed out at the latest open_page(). A window made again under the
    // same label gets a different key, so the entry is overwritten there.
    std::map<std::string, std::string> keys_;
    // Declared after shell_, so the sockets' threads are stopped and joined before the shell is
    // destroyed.
    std::map<std::string, std::unique_ptr<EventsClient>> clients_;
    // Labels whose page has registered for the sync marker and is therefore subject to the test's
    // access check.
    std::set<std::string> ready_;
    std::uint64_t next_sync_ = 1;
};

// Runs the suite's type-parameterized tests with LoopbackHarness as their type, so shared shell
// behaviour is tested there and the tests below keep to what is particular to the loopback wire.
INSTANTIATE_TYPED_TEST_SUITE_P(Loopback, ShellConformance, LoopbackHarness);

// ---- The wire: keys, origins, sockets ----

class ShellLoopbackTest : public testing::Test {
protected:
    // A call as the invoke hook got it, without the responder, which can be moved but has to stay
    // with the call.
    struct Seen {
        std::string command;
        std::string window_label;
        InvokePayload payload;
        std::vector<common::json::DuplicateMember> duplicate_members;
    };

    // Filled by the hooks without a lock, so this relies on the hooks and the test's checks
    // running on the same thread.
    std::vector<Seen> seen;
    std::vector<std::string> asset_requests;
    // Copied into the options by start(), like the two limits below. A test has to set them before
    // that; a later change does not reach the shell.
    LoopbackTestHooks test_hooks;
    std::vector<std::pair<std::string, WindowEventKind>> window_events;
    std::vector<std::vector<std::filesystem::path>> dropped;
    LoopbackLimits limits;
    DeliveryLimits delivery_limits;
    // Calls of "hold" keep their responders here, unsettled.
    std::vector<std::unique_ptr<Responder>> held;

    // Declared after the lists the hooks write to, so it is destroyed before them and a hook that
    // runs during shutdown still finds them alive.
    std::unique_ptr<ShellLoopback> shell;
    std::optional<LoopbackDriver> driver;

    // Builds the shell with recording hooks. A failed ASSERT returns from start() only, not from
    // the test that called it.
    void start()
    {
        auto created = ShellLoopback::create(ShellLoopbackOptions {
            .hooks = ShellHooks {
                .invoke =
                    [this](InvokeCall call) {
                        // Recorded before the command is looked at, so calls that end as unknown
                        // are in the list too, and an empty list proves that no call got this far.
                        seen.push_back({ call.command, call.window_label, call.payload, call.duplicate_members });
                        // Returning true claims the call although nothing has answered it. The
                        // request stays open until the stored responder is settled or its window
                        // or the shell goes away.
                        if (call.command == "hold") {
                            held.push_back(std::move(call.responder));
                            return true;
                        }
                        // False means that nobody handles the command; the page then gets 404 and
                        // "Command nope not found".
                        if (call.command != "echo")
                            return false;
                        // The label comes from the shell, not from the body, so the reply shows
                        // which window the shell matched to the key: {"from":"main"} for main's.
                        call.responder->resolve(Value { { "from", call.window_label } });
                        return true;
                    },
                .assets =
                    [this](std::string_view path) {
                        asset_requests.emplace_back(path);
                        // The same answer for whatever path is asked. X-Page is there so that a
                        // test can see handler headers reach the page.
                        return AssetResponse { .status = 200,
                            .headers = { { "Content-Type", "text/html" }, { "X-Page", "yes" } },
                            .body = "<p>page</p>" };
                    },
                .access_check = [](std::string_view, std::string_view) { return true; },
                .window_events =
                    [this](std::string_view label, WindowEvent& event) {
                        window_events.emplace_back(std::string(label), event.kind());
                        if (event.kind() == WindowEventKind::FilesDropped)
                            dropped.push_back(event.paths());
                    },
            },
            .test_hooks = test_hooks,
            .limits = limits,
            .delivery_limits = delivery_limits,
        });
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        driver.emplace(*shell);
    }

    // Returns the new window's key, which tests send with their requests. It opens no page and no
    // socket, so a window can exist without either.
    std::string open_window(std::string const& label, bool accepts_file_drops = true)
    {
        EXPECT_TRUE(shell->create_window(WindowOptions {
            .label = label, .page = "index.html", .title = label, .accepts_file_drops = accepts_file_drops }));
        return *shell->window_key(label);
    }

    std::size_t seen_count(std::string_view command) const
    {
        return static_cast<std::size_t>(
            std::ranges::count_if(seen, [&](Seen const& s) { return s.command == command; }));
    }
};

TEST_F(ShellLoopbackTest, EveryRequestWithoutAValidKeyIsRefusedBeforeAnythingRuns)
{
    start();
    std::string const key = open_window("main");
    std::string const gone_key = open_window("gone");
    ASSERT_TRUE(shell->destroy_window("gone"));
    std::string const origin = shell->origin();

    struct Row {
        std::string name;
        HttpRequest request;
    };
    auto post = [&](std::vector<HttpHeader> headers, std::string path = "/ipc/echo") {
        headers.push_back({ "Content-Type", "application/json" });
        return HttpRequest {
            .method = "POST", .url = origin + path, .headers = std::move(headers), .body = std::string("{}")
        };
    };
    auto get = [&](std::string path_and_query, std::vector<HttpHeader> headers = {}) {
        return HttpRequest { .method = "GET", .url = origin + path_and_query, .headers = std::move(headers) };
    };
    // Each row breaks one thing. Wrong keys keep the right length: one is all zeros, the other is
    // shifted by a character, as "a1b2" would become "1b20". Other rows carry the right key in the
    // wrong place: another parameter, the assets cookie, or the query of a call, which wants it in
    // its header.
    std::vector<Row> const rows {
        { "page without key or cookie", get("/index.html") },
        { "page with a wrong key", get("/index.html?zarnTestKey=" + std::string(key.size(), '0')) },
        { "page with an empty key", get("/index.html?zarnTestKey=") },
        { "page with a destroyed window's key", get("/index.html?zarnTestKey=" + gone_key) },
        { "page with the key in another parameter", get("/index.html?key=" + key) },
        { "asset with a wrong cookie", get("/assets/app.js", { { "Cookie", "zarnTestAssets=" + key } }) },
        { "call without key", post({ { "Origin", origin } }) },
        { "call with a wrong key", post({ { "Origin", origin }, { "Zarn-Test-Key", key.substr(1) + "0" } }) },
        { "call with a destroyed window's key", post({ { "Origin", origin }, { "Zarn-Test-Key", gone_key } }) },
        { "call with the key in the query only", post({ { "Origin", origin } }, "/ipc/echo?zarnTestKey=" + key) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(driver->send(row.request).status, 403);
    }
    // The status alone would not show this: an empty record means that the refusal came before the
    // command and asset hooks were reached.
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(asset_requests.empty());

    // The events socket wants a live key as well.
    for (std::string const& bad_key : { std::string(), std::string("nope"), gone_key }) {
        auto client = driver->open_events(bad_key);
        EXPECT_EQ(client->refused_status(), 403);
        EXPECT_FALSE(client->is_open());
    }
    EXPECT_FALSE(shell->has_events_socket("main"));

    // And the same requests with the key go through.
    EXPECT_EQ(driver->call(key, "echo", "{}").status, 200);
    EXPECT_EQ(driver->get("/index.html?zarnTestKey=" + key).status, 200);
}

TEST_F(ShellLoopbackTest, RequestsFromAnotherOriginAreRefusedEvenWithTheKey)
{
    start();
    std::string const key = open_window("main");
    auto page = driver->open_events(key);
    ASSERT_TRUE(page->is_open());
    // Registers a listener now, so that the end of the test can show that the refused requests
    // left both it and the socket in place.
    ASSERT_EQ(driver->call(key, "plugin%3Aevent%7Clisten", R"({"event":"app:ping"})").status, 200);

    std::string const port = std::to_string(shell->port());
    // Each entry departs from the shell's own origin in one respect: port, host name, scheme, or a
    // longer host that merely begins the same way; "null" is what browsers send for opaque
    // origins. The neighbouring port is one higher, except that 65535 wraps to 1 to remain a valid
    // port.
    std::vector<std::string> const foreign_origins {
        "http://127.0.0.1:" + std::to_string(shell->port() == 65535 ? 1 : shell->port() + 1),
        "http://localhost:" + port,
        "https://127.0.0.1:" + port,
        "http://127.0.0.1:" + port + ".example.test",
        "null",
    };
    for (auto const& origin : foreign_origins) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(driver
                      ->send(HttpRequest { .method = "POST",
                          .url = shell->origin() + "/ipc/echo",
                          .headers = { { "Origin", origin }, { "Zarn-Test-Key", key } },
                          .body = std::string("{}") })
                      .status,
            403);
        EXPECT_EQ(driver->get("/index.html?zarnTestKey=" + key, { { "Origin", origin } }).status, 403);
        // Uses the live key, so only the origin can be the cause of the refusal. Had it been
        // accepted, it might have taken the place of the page's own socket, which is checked at
        // the end.
        auto intruder = driver->open_events(key, origin);
        EXPECT_EQ(intruder->refused_status(), 403);
    }
    // A call must say where it comes from; a page request need not (navigations do not).
    EXPECT_EQ(driver
                  ->send(HttpRequest { .method = "POST",
                      .url = shell->origin() + "/ipc/echo",
                      .headers = { { "Zarn-Test-Key", key } },
                      .body = std::string("{}") })
                  .status,
        403);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(asset_requests.empty());

    // None of the refused requests took the page's socket or its listeners away.
    EXPECT_TRUE(shell->has_events_socket("main"));
    ASSERT_TRUE(shell->emit("app:ping", Value(1)));
    // Exactly one message: the socket still delivers and the one listener is still registered.
    EXPECT_TRUE(shell->run_until([&] { return page->messages().size() == 1; }, 5s));
}

TEST_F(ShellLoopbackTest, TheCallingWindowIsTheOneWhoseKeyTheCallCarries)
{
    start();
    std::string const main_key = open_window("main");
    std::string const bar_key = open_window("recorder-bar");
    EXPECT_NE(main_key, bar_key);
    EXPECT_EQ(main_key.size(), 64U);

    // Nothing else in the request names the window.
    EXPECT_EQ(
        driver->call(bar_key, "echo", R"({"window_label":"main","label":"main"})").body, R"({"from":"recorder-bar"})");
    // The query names main and even carries main's key, but the header holds the bar's. The header
    // decides.
    EXPECT_EQ(driver
                  ->send(HttpRequest { .method = "POST",
                      .url = shell->origin() + "/ipc/echo?window=main&zarnTestKey=" + main_key,
                      .headers = { { "Origin", shell->origin() }, { "Zarn-Test-Key", bar_key } },
                      .body = std::string("{}") })
                  .body,
        R"({"from":"recorder-bar"})");
    EXPECT_EQ(driver->call(main_key, "echo", "{}").body, R"({"from":"main"})");

    // A window made again under the same label has a new key; the old one is dead.
    ASSERT_TRUE(shell->destroy_window("recorder-bar"));
    std::string const new_bar_key = open_window("recorder-bar");
    EXPECT_NE(new_bar_key, bar_key);
    EXPECT_EQ(driver->call(bar_key, "echo", "{}").status, 403);
    EXPECT_EQ(driver->call(new_bar_key, "echo", "{}").body, R"({"from":"recorder-bar"})");

    // The page address carries the window's page, its own query and the key.
    ASSERT_TRUE(shell->create_window(WindowOptions { .label = "q", .page = "/recorder-bar.html?compact=1#top" }));
    // The key goes after the page's own query and before the fragment: "?compact=1#top" becomes
    // "?compact=1&zarnTestKey=...#top". A page without a query gets "?" instead of "&", and
    // "index.html" gets its leading slash, as the next check shows.
    EXPECT_EQ(*shell->page_url("q"),
        shell->origin() + "/recorder-bar.html?compact=1&zarnTestKey=" + *shell->window_key("q") + "#top");
    EXPECT_EQ(*shell->page_url("main"), shell->origin() + "/index.html?zarnTestKey=" + main_key);
    EXPECT_EQ(shell->page_url("ghost").error(), "window ghost not found");
}

TEST_F(ShellLoopbackTest, CallBodiesAndNamesAreReadAsThePageSentThem)
{
    // Small enough for the 100 spaces below to be too large, yet above the other bodies; the
    // longest of those, with the repeated member, has 54 bytes.
    limits.max_request_body_bytes = 64;
    start();
    std::string const key = open_window("main");

    struct Row {
        std::string name;
        std::string command;
        std::string content_type;
        std::string body;
        int status;
        std::string reply;
    };
    // Error replies are JSON strings, hence the quotes inside the expected text. "{nope" fails at
    // column 2, where a quoted key should begin. In "ec%zzho" the escape is not hexadecimal, so
    // the text stays as it was and is looked up like that. The bytes FF and FE each turn into one
    // replacement character, EF BF BD in UTF-8.
    std::vector<Row> const rows {
        { "json", "echo", "application/json", R"({"a":[1,2]})", 200, R"({"from":"main"})" },
        { "empty body", "echo", "application/json", "", 200, R"({"from":"main"})" },
        { "bad json", "echo", "application/json", "{nope", 400,
            R"("invalid args for command `echo`: key must be a string at line 1 column 2")" },
        { "unknown", "nope", "application/json", "{}", 404, R"("Command nope not found")" },
        { "escaped name", "plugin%3Aevent%7Clisten", "application/json", R"({"event":"x"})", 200, "1" },
        { "bad escape", "ec%zzho", "application/json", "{}", 404, R"("Command ec%zzho not found")" },
        // A name that is not UTF-8 comes back in the lossy form, so that the body stays JSON.
        { "name not utf-8", "%FF%FEx", "application/json", "{}", 404,
            "\"Command \xEF\xBF\xBD\xEF\xBF\xBDx not found\"" },
        { "too large", "echo", "application/json", std::string(100, ' '), 413, R"("the request body is too large")" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = driver->call(key, row.command, row.body, row.content_type);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.reply);
        EXPECT_TRUE(common::json::parse(answer.body)) << "not JSON: " << answer.body;
        EXPECT_EQ(answer.header("Content-Type"), std::optional<std::string_view>("application/json"));
    }

    // A repeated member keeps its last value; the repeat goes with the call to the handler, whose
    // records may refuse it.
    ASSERT_EQ(driver->call(key, "echo", R"({"model":{"authenticated":true,"authenticated":false}})").status, 200);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(common::json::write(std::get<Value>(seen.back().payload)), R"({"model":{"authenticated":false}})");
    // The path names the object that holds the repeat, here "model", and the name is the member
    // itself. The handler can thus tell where it was, although the parsed value no longer shows
    // it.
    EXPECT_EQ(seen.back().duplicate_members,
        (std::vector<common::json::DuplicateMember> {
            { .object_path = { std::string("model") }, .name = "authenticated" } }));

    // The explicit length is needed because the first byte is zero; built from a plain literal,
    // the string would be empty. With this content type the payload arrives as raw bytes instead
    // of a parsed Value.
    ASSERT_EQ(driver->call(key, "echo", std::string("\x00\xff\x01", 3), "application/octet-stream").status, 200);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(
        std::get<std::vector<std::uint8_t>>(seen.back().payload), (std::vector<std::uint8_t> { 0x00, 0xff, 0x01 }));
    // Key and origin are both right here, so 405 is about the method alone.
    EXPECT_EQ(driver
                  ->send(HttpRequest { .method = "GET",
                      .url = shell->origin() + "/ipc/echo",
                      .headers = { { "Origin", shell->origin() }, { "Zarn-Test-Key", key } } })
                  .status,
        405);
}

TEST_F(ShellLoopbackTest, APageLoadGetsTheAssetsWithoutTheKeyAndSetsTheCookieItsScriptsLoadWith)
{
    start();
    std::string const key = open_window("main");

    // The key sits between two other parameters to show that it is cut out cleanly: the handler is
    // asked for "/index.html?lang=fr&theme=dark", with no key, no doubled "&" and no fragment.
    auto page = driver->get("/index.html?lang=fr&zarnTestKey=" + key + "&theme=dark#ignored");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>page</p>");
    EXPECT_EQ(page.header("X-Page"), std::optional<std::string_view>("yes"));
    ASSERT_TRUE(page.header("Set-Cookie"));
    // "zarnTestAssets=" is 15 characters long, so the value starts at index 15 and ends before the
    // first ";". In "zarnTestAssets=abc; HttpOnly" the ";" is at 18, which gives a length of 3.
    std::string const cookie(*page.header("Set-Cookie"));
    EXPECT_TRUE(cookie.starts_with("zarnTestAssets=")) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    // The cookie is not the window's key: it opens no call and no socket.
    std::string const cookie_value = cookie.substr(15, cookie.find(';') - 15);
    EXPECT_EQ(cookie_value.find(key), std::string::npos);
    EXPECT_EQ(driver->call(cookie_value, "echo", "{}").status, 403);

    // The cookie comes second in the header, so it must be found among others. This request has no
    // key, yet it is served and its own query is kept.
    auto script = driver->get("/assets/app.js?v=2", { { "Cookie", "other=1; zarnTestAssets=" + cookie_value } });
    EXPECT_EQ(script.status, 200);
    EXPECT_FALSE(script.header("Set-Cookie"));

    EXPECT_EQ(asset_requests, (std::vector<std::string> { "/index.html?lang=fr&theme=dark", "/assets/app.js?v=2" }));
}

TEST_F(ShellLoopbackTest, LoadingTheWindowsPageAgainStartsANewDocument)
{
    start();
    std::string const key = open_window("main");
    auto first = driver->open_events(key);
    ASSERT_EQ(driver->call(key, "plugin%3Aevent%7Clisten", R"({"event":"app:ping"})").status, 200);
    ASSERT_TRUE(shell->emit("app:ping", Value(1)));
    // Waits for delivery before the reload. Otherwise the first document might lose its socket
    // before the event gets there, and the last check would fail now and then.
    ASSERT_TRUE(shell->run_until([&] { return first->messages().size() == 1; }, 5s));

    // The document's own asset requests (cookie only) leave it alone; a load with the key does not.
    ASSERT_EQ(driver->get("/index.html?zarnTestKey=" + key).status, 200);
    auto second = driver->open_events(key);
    ASSERT_TRUE(second->is_open());
    EXPECT_TRUE(shell->run_until([&] { return first->is_closed(); }, 5s)) << "the old document's socket stays open";

    // The new document hears only what it listens for itself.
    ASSERT_TRUE(shell->emit("app:ping", Value(2)));
    ASSERT_EQ(driver->call(key, "plugin%3Aevent%7Clisten", R"({"event":"app:ping"})").status, 200);
    ASSERT_TRUE(shell->emit("app:ping", Value(3)));
    ASSERT_TRUE(shell->emit("app:ping", Value(4)));
    // Waits for at least two rather than exactly two, so that a stray third message makes the
    // comparison below fail instead of a timeout.
    EXPECT_TRUE(shell->run_until([&] { return second->messages().size() >= 2; }, 5s));
    auto const ping = [](int n) { return Value { { "kind", "event" }, { "event", "app:ping" }, { "payload", n } }; };
    EXPECT_EQ(second->messages(), (std::vector<Value> { ping(3), ping(4) }));
    EXPECT_EQ(first->messages(), (std::vector<Value> { ping(1) }));
}

TEST_F(ShellLoopbackTest, ManyMessagesFromAnotherThreadArriveInOrderAcrossManySmallBatches)
{
    // Forces the 300 messages into many batches, where a mistake at a batch boundary would show up
    // as a lost, doubled or swapped number.
    delivery_limits.max_batch_bytes = 64;
    start();
    std::string const key = open_window("main");
    auto page = driver->open_events(key);
    ASSERT_EQ(driver->call(key, "plugin%3Aevent%7Clisten", R"({"event":"app:n"})").status, 200);

    constexpr int count = 300;
    std::thread sender([&] {
        for (int n = 0; n < count; ++n)
            ASSERT_TRUE(shell->emit("app:n", Value(n)));
    });
    // Runs before the join, so that the shell works while the other thread is still emitting.
    EXPECT_TRUE(shell->run_until([&] { return page->messages().size() == count; }, 10s));
    sender.join();
    auto const messages = page->messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(count));
    // The value n at position n for all 300 shows order, and also that nothing was lost or
    // repeated.
    for (int n = 0; n < count; ++n)
        ASSERT_EQ(messages[static_cast<std::size_t>(n)].at("payload"), Value(n)) << "at " << n;
}

TEST_F(ShellLoopbackTest, DestroyingAWindowClosesItsSocketAndAnswersItsOpenCalls)
{
    start();
    std::string const key = open_window("main");
    auto page = driver->open_events(key);
    ASSERT_TRUE(shell->has_events_socket("main"));

    // Does not use the driver, whose call() returns only when the answer is there. Here the test
    // has to destroy the window while the call is still open, so the request gets a thread and a
    // client of its own.
    auto pending = std::async(std::launch::async, [&] {
        auto client = common::http::HttpClient::create();
        return client->perform(HttpRequest { .method = "POST",
            .url = shell->origin() + "/ipc/hold",
            .headers = { { "Origin", shell->origin() }, { "Zarn-Test-Key", key } },
            .body = std::string("{}"),
            .timeouts = { .total_timeout = 10s } });
    });
    // The window may go only after the handler has the call; destroyed earlier, its key would be
    // dead and the request would be refused instead of held.
    ASSERT_TRUE(shell->run_until([&] { return held.size() == 1; }, 5s));
    ASSERT_TRUE(shell->destroy_window("main"));
    ASSERT_TRUE(shell->run_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 5s));
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"("the page is gone")");
    EXPECT_TRUE(shell->run_until([&] { return page->is_closed(); }, 5s));
}

TEST_F(ShellLoopbackTest, TheShellCanGoWhileACallWaitsAndAPageListens)
{
    start();
    std::string const key = open_window("main");
    auto page = driver->open_events(key);
    // The origin is copied into the closure because the shell is destroyed further down while this
    // thread may still be running.
    auto pending = std::async(std::launch::async, [&, origin = shell->origin()] {
        auto client = common::http::HttpClient::create();
        return client->perform(HttpRequest { .method = "POST",
            .url = origin + "/ipc/hold",
            .headers = { { "Origin", origin }, { "Zarn-Test-Key", key } },
            .body = std::string("{}"),
            .timeouts = { .total_timeout = 10s } });
    });
    ASSERT_TRUE(shell->run_until([&] { return held.size() == 1; }, 5s));
    // A request that reaches the network side while the UI thread does not run (most likely within
    // the pause) waits in the queue and goes down with the shell too.
    std::thread late_request([&, origin = shell->origin()] {
        auto client = common::http::HttpClient::create();
        (void)client->perform(HttpRequest { .method = "GET", .url = origin + "/index.html?zarnTestKey=" + key });
    });
    // Sleeps instead of calling run_until: the UI thread must stay idle, so that the late request
    // is still queued when the shell goes.
    std::this_thread::sleep_for(20ms);
    shell.reset();
    late_request.join();

    // Nobody answers the open call; its connection is closed instead of left hanging.
    auto answer = pending.get();
    // Accepts a transport error as well as an error status. Only a success would be wrong, since
    // the command was not resolved.
    EXPECT_FALSE(answer && answer->status == 200);
    // run_until went away with the shell, so the wait is a plain poll with a deadline. The client
    // has its own thread and notices the closed socket without help.
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (!page->is_closed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(page->is_closed());
    // The command's responder outlives the shell; settling it now reaches nothing.
    held.front()->resolve(Value(1));
}

TEST_F(ShellLoopbackTest, DialogsGetTheScriptedAnswersAndAnExitCancelsTheOnesStillOpen)
{
    std::vector<std::string> asked;
    // Stands in for the user: accepts the dialog titled "yes", declines others, and notes the
    // titles asked. It is set before start(), which copies the hooks.
    test_hooks.user.message_dialog = [&](dialogs::MessageDialogOptions const& options) {
        asked.push_back(options.title);
        return options.title == "yes";
    };
    test_hooks.user.open_dialog = [](dialogs::FileDialogOptions const& options) {
        return std::vector<std::filesystem::path> { "/tmp/" + options.title };
    };
    start();

    std::vector<std::string> answers;
    shell->dialogs().show_message(
        { .title = "yes" }, [&](bool accepted) { answers.push_back(accepted ? "yes" : "no"); });
    shell->dialogs().show_message(
        { .title = "other" }, [&](bool accepted) { answers.push_back(accepted ? "yes" : "no"); });
    shell->dialogs().show_open({ .title = "a.wav" }, [&](std::vector<std::filesystem::path> paths) {
        answers.push_back(paths.empty() ? "none" : paths.front().string());
    });
    // No script for save dialogs: the user cancels.
    shell->dialogs().show_save({ .title = "save" },
        [&](std::optional<std::filesystem::path> path) { answers.push_back(path ? path->string() : "cancelled"); });
    // The show calls have returned, but no callback has run. Answers come through the UI queue, so
    // calling code cannot count on an answer inside the call.
    EXPECT_TRUE(answers.empty()) << "answers come later, as a user's do";
    shell->run_until([&] { return answers.size() == 4; }, 5s);
    EXPECT_EQ(answers, (std::vector<std::string> { "yes", "no", "/tmp/a.wav", "cancelled" }));
    EXPECT_EQ(asked, (std::vector<std::string> { "yes", "other" }));

    // A dialog still open when the program ends is answered as cancelled, once.
    answers.clear();
    // Ready is handled inside run(), so the exit and the dialog are both queued before the loop
    // goes on. The exit is taken first and closes the dialog as declined, before its scripted
    // "yes" is due.
    auto outcome = shell->run([&](RunEvent const& event) {
        if (event.kind != RunEventKind::Ready)
            return;
        // The exit is queued ahead of the scripted answer.
        shell->exit(7);
        shell->dialogs().show_message(
            { .title = "yes" }, [&](bool accepted) { answers.push_back(accepted ? "yes" : "no"); });
    });
    EXPECT_EQ(outcome.exit_code, 7);
    // Whatever is left runs too: the scripted answer must find its dialog already answered.
    shell->run_until([] { return true; }, 0ms);
    // The script would have said "yes", so "no" shows that the exit answered, and the single entry
    // shows that the later scripted answer was dropped.
    EXPECT_EQ(answers, (std::vector<std::string> { "no" }));
}

TEST_F(ShellLoopbackTest, DropsSecondLaunchesAndNotificationsReachTheirHandlers)
{
    std::vector<InstanceMessage> handed_over;
    test_hooks.second_instance = [&](InstanceMessage message) { handed_over.push_back(std::move(message)); };
    start();
    open_window("main");
    // This window does not accept file drops, so the drop sent to it below must not reach the
    // handler.
    open_window("bar", false);

    shell->drop_files("main", { "/tmp/a.wav", "/tmp/b.txt" });
    shell->drop_files("bar", { "/tmp/ignored" });
    shell->drop_files("ghost", { "/tmp/ignored" });
    // Checked without running the queue: drop_files calls the handler before it returns. The
    // refused window and the unknown label add nothing.
    EXPECT_EQ(dropped, (std::vector<std::vector<std::filesystem::path>> { { "/tmp/a.wav", "/tmp/b.txt" } }));

    InstanceMessage const launch { .arguments = { "/usr/bin/zarn", "qzx-desktop://auth?code=1" },
        .working_folder = "/home/ana" };
    // Handed over from another thread, which is joined at once. The message has therefore been
    // passed on by the time of the next check, and an empty list means that it waits for the UI
    // thread, not that it is late.
    std::thread([&] { shell->hand_over_second_instance(launch); }).join();
    EXPECT_TRUE(handed_over.empty()) << "the hand-over arrives through the UI queue";
    shell->run_until([&] { return !handed_over.empty(); }, 5s);
    EXPECT_EQ(handed_over, (std::vector<InstanceMessage> { launch }));

    std::vector<std::string> outcomes;
    shell->notifications().send({ .application_name = "Z", .title = "t", .body = "b" },
        [&](std::expected<void, std::string> sent) { outcomes.push_back(sent ? "sent" : sent.error()); });
    shell->run_until([&] { return outcomes.size() == 1; }, 5s);
    EXPECT_EQ(outcomes, (std::vector<std::string> { "sent" }));
    // ASSERT, because the next line reads the first element and must not run on an empty list.
    ASSERT_EQ(shell->notifications().sent().size(), 1U);
    EXPECT_EQ(shell->notifications().sent()[0].title, "t");
    // The loopback shell reports a fixed size in logical pixels, whatever screen the test machine
    // has.
    EXPECT_EQ(shell->primary_monitor()->size, (LogicalSize { 1920, 1080 }));
}

}
}
