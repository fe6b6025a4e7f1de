/*
 * Sends requests through the MCP dispatcher and checks the answers, the tool log and the events
 * that reach the host. No local server runs in the fixture, so tests plant routes by hand to get a
 * request as far as the missing server. The fixture's dispatch() waits for each request to finish,
 * so routes, consent and log records are settled before the next one. The EdgeMcpReply tests do
 * without the fixture: one checks how a reply is cut to a size limit, the other steps an
 * io_context by hand to place a cancellation between an answer and its sending.
 */
#include "edge-core/ws/edge_mcp_dispatcher.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/tests/ws_recording_host.h"
#include "edge-core/ws/edge_tool_executor.h"
#include "testing/temp_folder.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace zarn::edge {
namespace {

namespace asio = boost::asio;
using common::json::Value;

// A malformed literal fails the test with its text but does not stop it: the caller goes on with a
// default Value.
Value parse(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value();
}

// The edge tool server over a set of local servers that has none running, a recording host and a
// data folder of its own: everything the server does without a local server.
class EdgeMcpDispatcher : public testing::Test {
protected:
    // The launch settings keep a pointer to runtime_, which is declared before servers_ and so
    // outlives it. They have to be complete before the move into LocalMcpServers.
    EdgeMcpDispatcher()
    {
        mcp::McpLaunchServices launch;
        launch.runtime = &runtime_;
        launch.temporary_folder = folder_.path();
        servers_ = std::make_shared<mcp::LocalMcpServers>(std::move(launch));
        services_ = std::make_shared<EdgeToolServices>(servers_);
        // Stands in for the screen. An attempt is counted before the error is looked at, so
        // captures_ includes failed captures too. The nine bytes returned encode to the twelve
        // base64 characters "iVBORw0KGgoA", with no padding.
        host_->capture = [this]() -> std::expected<std::vector<std::uint8_t>, std::string> {
            ++captures_;
            if (capture_error_)
                return std::unexpected(*capture_error_);
            return std::vector<std::uint8_t> { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0 };
        };
    }

    // The body runs before any member is destroyed, so the runtime is shut down while the
    // services, the host and the counters that its tasks use still exist.
    ~EdgeMcpDispatcher() override { runtime_.shutdown(); }

    WsHandlerContext context() const { return WsHandlerContext { folder_.path(), host_ }; }

    // Blocks until the request is done and peels off the outer of two results: the outer one tells
    // whether the task ran, the inner one is the MCP answer. A failed task becomes an error with
    // code 0, which no case expects.
    McpOutcome dispatch(std::string_view request)
    {
        auto done = common::async::block_on(runtime_, dispatch_edge_mcp_request(services_, context(), parse(request)));
        // The message is evaluated only when the check fails, so error() is not called on a result
        // that holds a value.
        EXPECT_TRUE(done) << done.error().to_string();
        return done ? std::move(*done) : McpOutcome(std::unexpected(McpError { 0, "task failed" }));
    }

    // The result of a tools/call with these params, as compact JSON.
    std::string call(std::string_view params)
    {
        // The params are pasted in as raw JSON, which lets a case pass null or an array as well as
        // an object.
        auto outcome
            = dispatch(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + std::string(params) + "}");
        // A tool that fails still answers with a result whose isError is true; a JSON-RPC error
        // here is a test failure.
        EXPECT_TRUE(outcome);
        return outcome ? common::json::write(*outcome) : std::string();
    }

    // Reads the folder that context() hands to the dispatcher. It is new for each test, so record
    // counts start at zero; 100 is well above what a test writes.
    std::vector<Value> tool_log() const { return tail_edge_log(folder_.path(), std::string("tool"), 100); }

    common::async::Runtime runtime_;
    zarn::test::TempFolder folder_ { "zarn-edge-mcp" };
    std::shared_ptr<mcp::LocalMcpServers> servers_;
    std::shared_ptr<EdgeToolServices> services_;
    std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
    // Atomic because a capture may run on a thread of the runtime while the test thread reads the
    // count.
    std::atomic<int> captures_ { 0 };
    // While set, captures fail with this text.
    std::optional<std::string> capture_error_;
};

TEST_F(EdgeMcpDispatcher, InitializeEchoesAStringProtocolVersionAndOtherwiseNamesItsOwn)
{
    struct Case {
        char const* params;
        char const* version;
    };
    // Only the JSON type decides: a string is echoed even when it is empty or no version at all,
    // while a number, params that are an array, or null params get the server's own version.
    std::vector<Case> const cases {
        { R"({"protocolVersion":"2024-11-05"})", "2024-11-05" },
        { R"({"protocolVersion":"not a version"})", "not a version" },
        { R"({"protocolVersion":""})", "" },
        { R"({"protocolVersion":20250618})", "2025-06-18" },
        { R"(["2024-11-05"])", "2025-06-18" },
        { "null", "2025-06-18" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.params);
        auto outcome
            = dispatch(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + test.params + "}");
        ASSERT_TRUE(outcome);
        // Compares the whole text, so member order counts and an extra member fails. The version
        // is inserted without escaping, so cases must not hold quotes or backslashes.
        EXPECT_EQ(common::json::write(*outcome),
            std::string(R"({"protocolVersion":")") + test.version
                + R"(","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"zarn-desktop","version":"0.26.0"}})");
    }
}

TEST_F(EdgeMcpDispatcher, MethodsAreMatchedByteForByte)
{
    struct Case {
        char const* request;
        McpOutcome outcome;
    };
    // A method that is missing or no string is treated as an empty name, hence the message that
    // ends after the colon. Both lists are empty because no server runs and screenshots start
    // without consent.
    std::vector<Case> const cases {
        { R"({"id":1,"method":"ping"})", Value::object() },
        { R"({"id":1,"method":"ping","params":[1,2]})", Value::object() },
        { R"({"id":1,"method":"PING"})", std::unexpected(McpError { -32601, "Method not found: PING" }) },
        { R"({"id":1,"method":42})", std::unexpected(McpError { -32601, "Method not found: " }) },
        { R"({"id":1})", std::unexpected(McpError { -32601, "Method not found: " }) },
        { R"({"id":1,"method":"prompts/list"})",
            std::unexpected(McpError { -32601, "Method not found: prompts/list" }) },
        { R"({"id":1,"method":"resources/templates/list"})",
            std::unexpected(McpError { -32601, "Method not found: resources/templates/list" }) },
        { R"({"id":1,"method":"tools/list"})", parse(R"({"tools":[]})") },
        { R"({"id":1,"method":"resources/list","params":{"cursor":"c"}})", parse(R"({"resources":[]})") },
        // A read lists first; nothing offers the URI.
        { R"({"id":1,"method":"resources/read","params":{"uri":"file:///a"}})",
            std::unexpected(McpError { -32002, "unknown resource: file:///a" }) },
        { R"({"id":1,"method":"resources/read"})", std::unexpected(McpError { -32002, "unknown resource: " }) },
        { R"({"id":1,"method":"resources/read","params":{"uri":7}})",
            std::unexpected(McpError { -32002, "unknown resource: " }) },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.request);
        auto outcome = dispatch(test.request);
        EXPECT_EQ(outcome, test.outcome);
    }
}

TEST_F(EdgeMcpDispatcher, EveryToolCallFailureIsAToolResultAndOneLogRecord)
{
    struct Case {
        char const* params;
        std::string result_text;
        Value record;
    };
    // Params of the wrong shape give an empty tool name instead of a protocol error. The result
    // repeats the unknown name, while the log's error text leaves it out, since the record has the
    // name in `tool`.
    std::vector<Case> const cases {
        { "null", "unknown tool: ", parse(R"({"tool":"","status":"error","error":"unknown tool"})") },
        { R"(["screenshot"])", "unknown tool: ", parse(R"({"tool":"","status":"error","error":"unknown tool"})") },
        { R"({"name":7})", "unknown tool: ", parse(R"({"tool":"","status":"error","error":"unknown tool"})") },
        { R"({"name":"Screenshot"})", "unknown tool: Screenshot",
            parse(R"({"tool":"Screenshot","status":"error","error":"unknown tool"})") },
        { R"({"name":"screenshot"})", "the screenshot tool is not enabled on this machine",
            parse(
                R"({"tool":"screenshot","status":"error","error":"the screenshot tool is not enabled on this machine"})") },
        { R"({"name":"secrets_list"})", "secrets_list is not available in this build yet",
            parse(
                R"({"tool":"secrets_list","status":"error","error":"secrets_list is not available in this build yet"})") },
        { R"({"name":"secret_http_request","arguments":"text"})",
            "secret_http_request is not available in this build yet",
            parse(
                R"({"tool":"secret_http_request","status":"error","error":"secret_http_request is not available in this build yet"})") },
        { R"({"name":"secret_browser"})", "secret_browser is not available in this build yet",
            parse(
                R"({"tool":"secret_browser","status":"error","error":"secret_browser is not available in this build yet"})") },
    };
    // The cases share one fixture, so log and events grow together: after the case at index 0 each
    // holds one record, after index 7 eight. A failure logged twice, or not at all, breaks the
    // count at once.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& test = cases[i];
        SCOPED_TRACE(test.params);
        EXPECT_EQ(call(test.params), common::json::write(tool_error_result(test.result_text)));
        auto const log = tool_log();
        auto const events = host_->tool_calls();
        ASSERT_EQ(log.size(), i + 1);
        ASSERT_EQ(events.size(), i + 1);
        // A copy, so that durationMs can be erased below without touching the log entry.
        Value record = log.back()["entry"];
        EXPECT_EQ(events.back(), record) << "the host gets the log's record";
        std::vector<std::string> members;
        for (auto member = record.begin(); member != record.end(); ++member)
            members.push_back(member.key());
        // Checks the order of the members as well as their names.
        EXPECT_EQ(members, (std::vector<std::string> { "tool", "durationMs", "status", "error" }));
        ASSERT_TRUE(record["durationMs"].is_number_unsigned());
        // The duration differs from run to run, so its type is checked and the member removed
        // before the comparison with the fixed record.
        record.erase("durationMs");
        EXPECT_EQ(record, test.record);
    }
    // The screenshot case was refused for lack of consent before it reached the capture.
    EXPECT_EQ(captures_, 0);
}

TEST_F(EdgeMcpDispatcher, ScreenshotsNeedConsentAndAFreeGateAndComeBackAsPng)
{
    // New services start without consent, so it has to be given before the first call.
    services_->screenshot_consent.set(true);
    EXPECT_EQ(call(R"({"name":"screenshot","arguments":{"ignored":true}})"),
        R"({"content":[{"type":"image","data":"iVBORw0KGgoA","mimeType":"image/png"}],"isError":false})");
    EXPECT_EQ(servers_->gate().available_permits(), 32u) << "a screenshot takes no local operation permit";
    auto listed = dispatch(R"({"id":1,"method":"tools/list"})");
    ASSERT_TRUE(listed);
    // Consent also decides what is listed: the screenshot tool is the one entry now, and the list
    // is empty again once consent is withdrawn below.
    EXPECT_EQ((*listed)["tools"].size(), 1u);

    // Stays set to the end of the test, which does no harm: the later calls are refused before
    // they capture.
    capture_error_ = "screenshot capture failed";
    EXPECT_EQ(call(R"({"name":"screenshot"})"), common::json::write(tool_error_result("screenshot capture failed")));

    {
        // The inner block bounds the exclusive lock. It is released before consent is withdrawn,
        // so the last refusal can only come from the missing consent.
        auto exclusive = servers_->gate().output_gate().try_lock();
        ASSERT_TRUE(exclusive);
        EXPECT_EQ(call(R"({"name":"screenshot"})"),
            common::json::write(tool_error_result("a protected browser session is active")));
    }
    EXPECT_EQ(captures_, 2) << "no capture while the gate is held";

    services_->screenshot_consent.set(false);
    EXPECT_EQ(call(R"({"name":"screenshot"})"),
        common::json::write(tool_error_result("the screenshot tool is not enabled on this machine")));
    listed = dispatch(R"({"id":1,"method":"tools/list"})");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, parse(R"({"tools":[]})"));

    std::vector<std::string> statuses;
    // Takes the error text where a record has one and its status otherwise, so the successful call
    // shows as "ok". The list proves that refused calls reach the host too, in call order.
    for (auto const& record : host_->tool_calls())
        statuses.push_back(record.value("error", record["status"].get<std::string>()));
    EXPECT_EQ(statuses,
        (std::vector<std::string> { "ok", "screenshot capture failed", "a protected browser session is active",
            "the screenshot tool is not enabled on this machine" }));
}

// While the protected browser holds the gate: listings are empty and empty the route tables, routed
// names meet the gate's text, unrouted ones stay unknown; initialize and ping still answer.
TEST_F(EdgeMcpDispatcher, AHeldGateRefusesEveryLocalOperation)
{
    // Planted by hand because no listing could offer these names. The server they name does not
    // exist, but the gate has to answer before that matters.
    services_->tool_routes.replace({ { "routed", "gone-server" } });
    services_->resource_routes.replace({ { "file:///routed", "gone-server" } });
    auto exclusive = servers_->gate().output_gate().try_lock();
    ASSERT_TRUE(exclusive);

    // The routed requests have to come before the listings, which clear the routes; afterwards the
    // same names are unknown, as the last two requests show.
    EXPECT_EQ(call(R"({"name":"routed","arguments":{"a":1}})"),
        common::json::write(tool_error_result("a protected browser session is active")));
    EXPECT_EQ(dispatch(R"({"id":1,"method":"resources/read","params":{"uri":"file:///routed"}})"),
        McpOutcome(std::unexpected(McpError { -32002, "a protected browser session is active" })));

    EXPECT_EQ(dispatch(R"({"id":1,"method":"resources/list"})"), McpOutcome(parse(R"({"resources":[]})")));
    // Each listing clears its own table, so resources/list is checked here and tools/list below.
    EXPECT_EQ(services_->resource_routes.server_for("file:///routed"), std::nullopt);
    EXPECT_EQ(dispatch(R"({"id":1,"method":"tools/list"})"), McpOutcome(parse(R"({"tools":[]})")));
    EXPECT_EQ(services_->tool_routes.server_for("routed"), std::nullopt);
    EXPECT_EQ(call(R"({"name":"routed"})"), common::json::write(tool_error_result("unknown tool: routed")));
    EXPECT_EQ(dispatch(R"({"id":1,"method":"resources/read","params":{"uri":"file:///routed"}})"),
        McpOutcome(std::unexpected(McpError { -32002, "unknown resource: file:///routed" })));

    EXPECT_EQ(dispatch(R"({"id":1,"method":"ping"})"), McpOutcome(Value::object()));
    EXPECT_TRUE(dispatch(R"({"id":1,"method":"initialize"})"));
    // Refused operations must not keep a permit, so the count is still the full 32.
    EXPECT_EQ(servers_->gate().available_permits(), 32u);
}

// With every local operation permit taken (by desktop commands or other connections alike), local
// calls and listings are refused at once, while a screenshot, which takes no permit, still runs.
TEST_F(EdgeMcpDispatcher, TheLocalOperationLimitRefusesLocalWorkButNotScreenshots)
{
    // Without these routes the requests would end as unknown names and say nothing about the
    // limit.
    services_->tool_routes.replace({ { "routed", "gone-server" } });
    services_->resource_routes.replace({ { "file:///routed", "gone-server" } });
    services_->screenshot_consent.set(true);
    std::vector<mcp::LocalOperationTicket> taken;
    // Each ticket has to be moved out of the loop: one destroyed at the end of its round would
    // give its permit back, and the loop would not end.
    while (auto ticket = servers_->gate().admit())
        taken.push_back(std::move(*ticket));
    ASSERT_EQ(taken.size(), 32u);

    EXPECT_EQ(
        call(R"({"name":"routed"})"), common::json::write(tool_error_result("too many active local MCP operations")));
    EXPECT_EQ(dispatch(R"({"id":1,"method":"resources/read","params":{"uri":"file:///routed"}})"),
        McpOutcome(std::unexpected(McpError { -32002, "too many active local MCP operations" })));
    EXPECT_EQ(call(R"({"name":"screenshot"})"),
        R"({"content":[{"type":"image","data":"iVBORw0KGgoA","mimeType":"image/png"}],"isError":false})");
    EXPECT_EQ(captures_, 1);

    // Destroying the tickets returns the permits. The same call then gets past the limit and fails
    // at the next obstacle, the server that is not there.
    taken.clear();
    EXPECT_EQ(call(R"({"name":"routed"})"), common::json::write(tool_error_result("MCP tool executor is unavailable")));
}

TEST_F(EdgeMcpDispatcher, SecretReferencesNeverReachALocalServer)
{
    // The routes make sure that a refusal comes from the reference check and not from an unknown
    // name. The resource URI holds the reference in its middle, so a check of the prefix alone
    // would miss it.
    services_->tool_routes.replace({ { "routed", "gone-server" } });
    services_->resource_routes.replace({ { "file:///secret://x/y", "gone-server" } });
    struct Case {
        char const* params;
        char const* text;
    };
    // References are found inside nested arrays and in the middle of a string. The second case has
    // one as key and as value, and the text for the key wins.
    std::vector<Case> const cases {
        { R"({"name":"routed","arguments":{"a":[1,"Bearer secret://alias/token"]}})",
            "secret references require the authenticated HTTP or protected browser executor" },
        { R"({"name":"routed","arguments":{"secret://alias/token":"secret://alias/token"}})",
            "secret references are not ordinary tool arguments" },
        // Other letter case is no reference; the call goes on to the (gone) server.
        { R"({"name":"routed","arguments":{"a":"SECRET://alias/token"}})", "MCP tool executor is unavailable" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.params);
        EXPECT_EQ(call(test.params), common::json::write(tool_error_result(test.text)));
    }
    EXPECT_EQ(dispatch(R"({"id":1,"method":"resources/read","params":{"uri":"file:///secret://x/y"}})"),
        McpOutcome(std::unexpected(
            McpError { -32002, "secret references require the authenticated HTTP or protected browser executor" })));
}

TEST(EdgeMcpReply, AReplyTooLargeForOneMessageIsReplacedByASmallFailure)
{
    // 600 characters exceed the limit of 512 used below by themselves, whatever the envelope
    // around them adds.
    std::string const big(600, 'x');
    struct Case {
        char const* request;
        McpOutcome outcome;
        std::string reply;
    };
    // The replacement keeps the request's id, and its form follows the method: tools/call gets a
    // failed tool result, resources/read an error with -32002, tools/list one with -32603. An
    // error whose own message is too long is replaced in the same way.
    std::vector<Case> const cases {
        { R"({"id":"a","method":"ping"})", Value::object(),
            R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":"a","result":{}}})" },
        { R"({"id":"a","method":"tools/call"})", tool_error_result(big),
            R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":"result exceeds the message size limit"}],"isError":true}}})" },
        { R"({"id":7,"method":"resources/read"})", Value { { "contents", big } },
            R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":7,"error":{"code":-32002,"message":"result exceeds the message size limit"}}})" },
        { R"({"id":7,"method":"resources/read"})", std::unexpected(McpError { -32002, "unknown resource: " + big }),
            R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":7,"error":{"code":-32002,"message":"result exceeds the message size limit"}}})" },
        { R"({"id":-3,"method":"tools/list"})", Value { { "tools", big } },
            R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":-3,"error":{"code":-32603,"message":"result exceeds the message size limit"}}})" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.request);
        EXPECT_EQ(mcp_reply_text(parse(test.request), test.outcome, 512), test.reply);
    }
    // A reply of exactly the limit passes.
    auto const exact = mcp_reply_text(parse(R"({"id":1,"method":"ping"})"), Value::object(), 512);
    // Measures the reply under a generous limit first, then uses its size as the limit; a
    // comparison that rejected equality would fail here.
    EXPECT_EQ(mcp_reply_text(parse(R"({"id":1,"method":"ping"})"), Value::object(), exact.size()), exact);
}

// The request's answer is ready, but its cancellation reaches the task before the task resumes:
// nothing may be sent. One thread, run step by step, orders the two events.
TEST(EdgeMcpReply, ACancellationThatArrivesAfterTheAnswerSendsNothing)
{
    // The run without cancellation is the control: it shows that this setup does queue a reply, so
    // the zero in the other run is due to the cancellation.
    for (bool const is_cancelled : { false, true }) {
        SCOPED_TRACE(is_cancelled);
        asio::io_context io;
        asio::cancellation_signal signal;
        auto pair = make_outbox();
        // Shared between the coroutine, which stores its completion handler here, and the test,
        // which calls it later. An empty optional means that the coroutine has not suspended yet.
        auto parked = std::make_shared<std::optional<asio::any_completion_handler<void()>>>();
        // The slot is a parameter, not a capture, so it is copied into the coroutine's frame and
        // does not depend on the lifetime of the lambda.
        auto answering = [](std::shared_ptr<std::optional<asio::any_completion_handler<void()>>> slot)
            -> asio::awaitable<McpOutcome> {
            // Named first: g++ 12 destroys a capturing lambda written inside the co_await twice.
            auto park = [slot](auto handler) { slot->emplace(std::move(handler)); };
            // Suspends until the stored handler is called. The handler is only put aside, and
            // nothing here reacts to a cancellation, so the wait cannot end early by itself.
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(park), asio::use_awaitable);
            co_return Value::object();
        };
        // Binding the slot to the completion token lets signal.emit() reach the spawned task.
        // Nothing runs yet; the task needs io to be polled.
        asio::co_spawn(io, reply_to_mcp_request(parse(R"({"id":1,"method":"ping"})"), answering(parked), pair.outbox),
            asio::bind_cancellation_slot(signal.slot(), asio::detached));
        // Runs whatever is ready without blocking, which takes the task up to the parked wait.
        io.poll();
        ASSERT_TRUE(parked->has_value());
        if (is_cancelled) {
            // Emitted while the task is suspended, so the cancellation is already on record when
            // the answer lets it resume.
            signal.emit(asio::cancellation_type::terminal);
            // Clears the stopped state that a poll leaves when it runs out of work; without this
            // the next poll could return at once.
            io.restart();
            io.poll();
        }
        // Posted so that the handler runs inside poll() like a normal completion. It is a one-shot
        // handler, so it is called as an rvalue.
        asio::post(io, [parked] { std::move (**parked)(); });
        io.restart();
        io.poll();
        // Nothing in the test takes frames out of the outbox, so a reply that was sent is still
        // counted here.
        EXPECT_EQ(pair.outbox.queued_frames(), is_cancelled ? 0u : 1u);
    }
}

}
}
