/*
 * Sends text messages through the websocket router and checks where each one ends up: with a
 * handler, with the host, as an answer in the outbox, or nowhere. The handlers only note their
 * names and the host only records, so tests compare names and counts. Messages routed from the
 * test's own thread start their tasks on a runtime worker, so those tests poll for the result;
 * messages routed from a task are checked as soon as the routing returns. The later tests cover
 * the keys of MCP requests and the table of running ones: its limit, duplicates, cancellation and
 * the abort of a whole connection.
 */
#include "edge-core/ws/ws_router.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/stop_token.h"
#include "common/async/timeout.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "edge-core/tests/ws_recording_host.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zarn::edge {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// Which handler ran, with what.
struct Calls {
    std::mutex mutex; // guards the list
    std::vector<std::string> names;
    // Filled by the cookbook handler alone, under the same mutex as the names.
    std::vector<std::string> urls;

    void add(std::string name)
    {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
    }
    // Answers a copy, so the caller can examine it without the lock while handlers still add
    // names.
    std::vector<std::string> list()
    {
        std::lock_guard lock(mutex);
        return names;
    }
};

// An awaitable does nothing until it is awaited or spawned. A name in the list therefore shows
// that the router ran the handler's task, not just that it called the handler. The parameters are
// taken by value because the task can outlive the call that created it.
boost::asio::awaitable<void> note(std::shared_ptr<Calls> calls, std::string name)
{
    calls->add(std::move(name));
    co_return;
}

template <typename Predicate>
bool eventually(Predicate predicate)
{
    // 1000 rounds of 2 ms give the condition about two seconds.
    for (int round = 0; round < 1000; ++round) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

// Gives each handler the name of the message type it serves, so a router that mixes up two entries
// shows up as a wrong or doubled name.
std::shared_ptr<WsHandlerTable> recording_table(std::shared_ptr<Calls> calls)
{
    auto table = std::make_shared<WsHandlerTable>();
    // Makes a handler for a name. The inner lambda holds its own copies of the name and the shared
    // list, because it lives on in the table after this function has returned.
    auto context_outbox = [calls](std::string name) {
        return [calls, name](WsHandlerContext, Outbox, Value) { return note(calls, name); };
    };
    auto outbox_only = [calls](std::string name) { return [calls, name](Outbox, Value) { return note(calls, name); }; };
    table->handle_cookbook_request = [calls](WsHandlerContext, Outbox, std::string url, Value) {
        {
            // Noted while the handler is being called, before its task runs; the block releases
            // the lock, which note() needs again through add().
            std::lock_guard lock(calls->mutex);
            calls->urls.push_back(url);
        }
        return note(calls, "cookbook_request");
    };
    table->handle_inference_request = context_outbox("inference_request");
    table->handle_acp_request = [calls](WsHandlerContext, Value) { return note(calls, "acp_request"); };
    table->handle_acp_cancel = [calls](Value) { return note(calls, "acp_cancel"); };
    // Returns no awaitable, so the name is added during the call itself.
    // PermissionResponsesAreHandledBeforeRouteReturns relies on that.
    table->handle_acp_permission_response = [calls](Value const&) { calls->add("acp_permission_response"); };
    table->handle_acp_list = context_outbox("acp_list");
    table->handle_acp_profile = context_outbox("acp_profile");
    table->handle_acp_catalog = context_outbox("acp_catalog");
    table->handle_acp_install = context_outbox("acp_install");
    table->handle_acp_uninstall = context_outbox("acp_uninstall");
    table->handle_acp_edit = context_outbox("acp_edit");
    table->handle_acp_enable = context_outbox("acp_enable");
    table->handle_acp_update = context_outbox("acp_update");
    table->handle_acp_session_open = outbox_only("acp_session_open");
    table->handle_acp_session_close = outbox_only("acp_session_close");
    table->handle_acp_config_get = outbox_only("acp_config_get");
    table->handle_acp_config_set = outbox_only("acp_config_set");
    table->handle_acp_config_options = outbox_only("acp_config_options");
    table->handle_acp_turn_ack = context_outbox("acp_turn_ack");
    table->handle_acp_turn_state = context_outbox("acp_turn_state");
    return table;
}

// Each entry needs a handler of the same name in recording_table(). The order matters too: the
// test without handlers compares the host's events with this list by index.
std::vector<std::string> const routed_types {
    "cookbook_request",
    "inference_request",
    "acp_request",
    "acp_cancel",
    "acp_permission_response",
    "acp_list",
    "acp_profile",
    "acp_catalog",
    "acp_install",
    "acp_uninstall",
    "acp_edit",
    "acp_enable",
    "acp_update",
    "acp_session_open",
    "acp_session_close",
    "acp_config_get",
    "acp_config_set",
    "acp_config_options",
    "acp_turn_ack",
    "acp_turn_state",
};

class WsRouterTest : public ::testing::Test {
protected:
    void route(std::string_view text)
    {
        route_ws_message(router_, context_, pair_.outbox, text, mcp_, "wss://cloud.example/ws?client_type=desktop");
    }

    // Routes one message of each routed type from a task of the runtime, noting after each how
    // many handlers have run.
    boost::asio::awaitable<std::vector<std::size_t>> route_each_counting_calls()
    {
        std::vector<std::size_t> calls_after_each;
        for (auto const& type : routed_types) {
            // No co_await separates the routing from the count, so the count shows what ran inside
            // the call to route().
            route(common::json::write(Value { { "type", type }, { "request_id", "r1" } }));
            calls_after_each.push_back(calls_->list().size());
        }
        co_return calls_after_each;
    }

    // The next message the connection would write.
    std::string next_written()
    {
        // Three layers to check: a result from block_on, one within the 2 s limit, and a message
        // in it. If one is missing, the answer is a text that equals no expected JSON, so the test
        // fails instead of hanging.
        auto taken = common::async::block_on(runtime_, common::async::with_timeout(2s, outbox_next(pair_.receiver)));
        if (!taken || !*taken || !**taken)
            return "<nothing>";
        return std::move(***taken);
    }

    // Members are initialised in this order and destroyed in reverse. The runtime, the calls and
    // the host must come first, since router_ and context_ are built from them, and the runtime
    // must outlive the outbox and the request table.
    common::async::Runtime runtime_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
    WsHandlerContext context_ { .data_dir = "/tmp/zarn-router-test", .host = host_ };
    WsRouter router_ { .executor = runtime_.executor(), .handlers = recording_table(calls_) };
    OutboxPair pair_ = make_outbox();
    McpRequestTable mcp_;
};

TEST_F(WsRouterTest, EveryRoutedTypeReachesItsHandler)
{
    for (auto const& type : routed_types)
        route(common::json::write(Value { { "type", type }, { "request_id", "r1" } }));
    ASSERT_TRUE(eventually([&] { return calls_->list().size() == routed_types.size(); }));
    auto names = calls_->list();
    // The tasks may run on several workers, so the order of the names is open; both lists are
    // sorted and only their contents compared.
    std::ranges::sort(names);
    auto expected = routed_types;
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(host_->events().empty());
    // Taken only now, as list() above locks the same mutex. The urls have no getter of their own
    // and are read directly.
    std::lock_guard lock(calls_->mutex);
    EXPECT_EQ(calls_->urls, std::vector<std::string> { "wss://cloud.example/ws?client_type=desktop" });
}

// Routed from the reading task, as the link does, a handler's task runs up to its first wait before
// the routing returns: an answer made at once needs no later pass of the runtime's queue.
TEST_F(WsRouterTest, OnTheRuntimeAHandlersTaskStartsInsideItsRouting)
{
    auto seen = common::async::block_on(runtime_, route_each_counting_calls());
    ASSERT_TRUE(seen);
    // Expects 1, 2, 3 and so on up to 20, one more after each message. A handler whose task was
    // merely queued would make the count after its message lag behind.
    std::vector<std::size_t> expected;
    for (std::size_t count = 1; count <= routed_types.size(); ++count)
        expected.push_back(count);
    EXPECT_EQ(*seen, expected);
}

TEST_F(WsRouterTest, PermissionResponsesAreHandledBeforeRouteReturns)
{
    route(R"({"type":"acp_permission_response","request_id":"p","option_id":"allow"})");
    // Checked without polling: the name has to be there when route() returns, although it was
    // called from outside the runtime.
    EXPECT_EQ(calls_->list(), std::vector<std::string> { "acp_permission_response" });
}

TEST_F(WsRouterTest, WhatIsNotRoutedGoesToTheHostOrNowhere)
{
    // The two numbers are how many messages the host must receive as events and as realtime
    // messages; zero for both means the message is dropped.
    struct Case {
        char const* text;
        std::size_t events;
        std::size_t realtime;
    };
    // Text that does not parse is dropped, while valid JSON without a known type goes to the host,
    // even an array. Types are compared exactly, so "MCP" in capitals and "acp_list " with a
    // trailing space are unknown. "pong" and "init" are known and deliberately reach nobody.
    std::vector<Case> const cases {
        { "not json", 0, 0 },
        { "[1,2]", 1, 0 },
        { "{}", 1, 0 },
        { R"({"type":5})", 1, 0 },
        { R"({"type":"MCP"})", 1, 0 },
        { R"({"type":"acp_list "})", 1, 0 },
        { R"({"type":"automation_update","id":1})", 1, 0 },
        { R"({"type":"pong"})", 0, 0 },
        { R"({"type":"init"})", 0, 0 },
        { R"({"type":"input_audio_buffer.append","request_id":"a"})", 0, 1 },
        { R"({"type":"input_audio_buffer.commit"})", 0, 1 },
        { R"({"type":"input_audio_buffer.clear"})", 0, 1 },
        { R"({"type":"transcription_session.update"})", 0, 1 },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.text);
        // A new host for each case, so that its counts start at zero.
        auto host = std::make_shared<test::RecordingHost>();
        context_.host = host;
        route(test.text);
        EXPECT_EQ(host->events().size(), test.events);
        EXPECT_EQ(host->realtime().size(), test.realtime);
        if (test.events == 1) {
            // The web interface receives the message as it came.
            EXPECT_EQ(host->events()[0], *common::json::parse(test.text));
        }
    }
    // A wrongly started handler would run on a worker, so it gets a moment to appear before the
    // list is taken as empty.
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(calls_->list().empty());
    EXPECT_EQ(pair_.outbox.queued_frames(), 0u);
}

TEST_F(WsRouterTest, TypesWithoutAHandlerInThisBuildGoToTheHost)
{
    // A table whose entries are all unset; the router must check for that before calling one,
    // since calling an empty std::function throws.
    router_.handlers = std::make_shared<WsHandlerTable>();
    for (auto const& type : routed_types)
        route(common::json::write(Value { { "type", type } }));
    // Read without polling: the host receives the messages during route(), on this thread and in
    // the order they were sent.
    ASSERT_EQ(host_->events().size(), routed_types.size());
    for (std::size_t index = 0; index < routed_types.size(); ++index)
        EXPECT_EQ(host_->events()[index]["type"], routed_types[index]);
}

TEST_F(WsRouterTest, McpWithoutAnEdgeToolServerAnswersMethodNotFound)
{
    // The recording table leaves dispatch_edge_mcp_request unset, so the router answers by itself.
    // It repeats the id 7 and the method name, with the JSON-RPC code for an unknown method.
    route(R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":7,"method":"tools/list"}})");
    EXPECT_EQ(next_written(),
        R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: tools/list"}}})");
}

boost::asio::awaitable<void> answer_at_once(std::shared_ptr<Calls> calls, Outbox outbox)
{
    calls->add("answered");
    outbox_push(outbox, R"({"type":"answer"})");
    co_return;
}

boost::asio::awaitable<void> fail_at_once(std::shared_ptr<Calls> calls)
{
    calls->add("failed");
    throw std::runtime_error("the handler failed");
    // Never reached, but it makes this function a coroutine. Without it the exception would be
    // thrown by the call that creates the task instead of inside the task.
    co_return;
}

// A handler's task that ends without waiting ends inside the routing of its message, also when it
// fails: nothing is left queued for the runtime, where each queued step would wake another worker
// on a runtime of several.
TEST(WsRouterTaskEnd, AHandlersTaskThatNeverWaitsLeavesNothingQueued)
{
    struct Case {
        char const* name;
        std::function<boost::asio::awaitable<void>(std::shared_ptr<Calls>, Outbox)> body;
        char const* call;
    };
    std::vector<Case> const cases {
        { "answers at once", [](auto calls, Outbox outbox) { return answer_at_once(calls, outbox); }, "answered" },
        { "fails at once", [](auto calls, Outbox) { return fail_at_once(calls); }, "failed" },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        auto calls = std::make_shared<Calls>();
        auto table = std::make_shared<WsHandlerTable>();
        table->handle_acp_list
            = [calls, body = item.body](WsHandlerContext, Outbox outbox, Value) { return body(calls, outbox); };
        // No thread runs this context. The test performs its steps by hand, which lets it count
        // exactly how many were queued.
        boost::asio::io_context io;
        WsRouter const router { .executor = io.get_executor(), .handlers = table };
        WsHandlerContext const context { .data_dir = "/tmp/zarn-router-test",
            .host = std::make_shared<test::RecordingHost>() };
        OutboxPair pair = make_outbox();
        McpRequestTable requests;
        std::vector<std::string> calls_after_routing;
        // Posted so that the routing takes place inside the context, as it does on a connection's
        // reading task. The references it captures are still valid because run_one() below
        // executes it.
        boost::asio::post(io, [&] {
            route_ws_message(router, context, pair.outbox, R"({"type":"acp_list"})", requests, "ws://127.0.0.1/ws");
            calls_after_routing = calls->list();
        });
        // Runs the posted function and nothing else, so the name checked next can only come from a
        // task that ran within the routing.
        EXPECT_EQ(io.run_one(), 1u);
        EXPECT_EQ(calls_after_routing, std::vector<std::string> { item.call });
        // Runs whatever is ready and answers how many steps that was. A queued start, completion
        // or failure of the handler's task would make it more than zero.
        EXPECT_EQ(io.poll(), 0u);
    }
}

TEST(WsMcpRequestKey, IntegersAndShortStringsMakeKeys)
{
    struct Case {
        char const* id;
        std::optional<std::string> key;
    };
    // A string keeps its quotes in the key, so the id 7 and the id "7" stay distinct. 1.0 and 1e2
    // are refused although their values are whole. The long numbers mark the range: 2^64 - 1 and
    // -2^63 are accepted, while 2^64 is not.
    std::vector<Case> const cases {
        { "7", "7" },
        { "-3", "-3" },
        { R"("7")", R"("7")" },
        { R"("a\"b")", R"("a\"b")" },
        { "1.5", std::nullopt },
        { "1.0", std::nullopt },
        { "null", std::nullopt },
        { "true", std::nullopt },
        { "[1]", std::nullopt },
        { "1e2", std::nullopt },
        { "{}", std::nullopt },
        { "18446744073709551615", "18446744073709551615" },
        { "-9223372036854775808", "-9223372036854775808" },
        { "18446744073709551616", std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.id);
        auto id = common::json::parse(test.id);
        ASSERT_TRUE(id);
        EXPECT_EQ(mcp_request_key(&*id), test.key);
    }
    // A null pointer yields no key, just like an id of an unsuitable type.
    EXPECT_EQ(mcp_request_key(nullptr), std::nullopt);
    Value const too_long(std::string(257, 'x'));
    EXPECT_FALSE(mcp_request_key(&too_long));
    // 256 characters are accepted, so the quotes that the key adds do not count towards the limit.
    Value const limit(std::string(256, 'x'));
    EXPECT_TRUE(mcp_request_key(&limit));
    // The limit counts bytes: 200 two-byte characters are 400 bytes.
    std::string two_byte;
    for (int i = 0; i < 200; ++i)
        two_byte += "\u00e9";
    Value const wide(two_byte);
    EXPECT_FALSE(mcp_request_key(&wide));
}

// MCP request tasks that wait until the test lets them answer.
class WsRouterMcpTest : public WsRouterTest {
protected:
    // Replaces the recording table by one that has only the MCP entry. Each request then becomes a
    // task that stays running until the gate opens, which lets a test fill the table of active
    // requests.
    WsRouterMcpTest()
    {
        auto table = std::make_shared<WsHandlerTable>();
        table->dispatch_edge_mcp_request = [this](WsHandlerContext, Value request, Outbox outbox) {
            return serve(gate_.token(), started_, std::move(request), std::move(outbox));
        };
        router_.handlers = table;
    }

    // Static, with everything passed by value or shared, so a task does not touch the fixture
    // while it runs and cannot be left with a dangling this.
    static boost::asio::awaitable<void> serve(
        common::async::StopToken gate, std::shared_ptr<std::atomic<int>> started, Value request, Outbox outbox)
    {
        // Counted before the wait, so the number means requests started, not requests answered.
        ++*started;
        // A task aborted during this wait does not reach the push below, so the absence of a reply
        // tells the tests that the abort worked.
        co_await gate.wait();
        Value reply { { "action", "mcp" },
            { "payload", { { "jsonrpc", "2.0" }, { "id", request["id"] }, { "result", Value::object() } } } };
        outbox_push(outbox, json_to_ws_text(reply));
    }

    // Takes any JSON value as the id, because the number 5 and the string "5" name different
    // requests.
    void request(Value id)
    {
        Value message { { "type", "mcp" },
            { "payload", { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "method", "tools/list" } } } };
        route(common::json::write(message));
    }

    common::async::StopSource gate_;
    std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(WsRouterMcpTest, AdmitsThirtyTwoAtOnceAndRefusesTheNextWithItsId)
{
    // The ids must differ, since a second request with a running id is dropped and would not fill
    // the table.
    for (int id = 1; id <= 32; ++id)
        request(id);
    ASSERT_TRUE(eventually([&] { return *started_ == 32; }));
    request("thirty-three");
    // The 32 running tasks are held at the gate and have pushed nothing, so the first message in
    // the outbox has to be the refusal. It carries the string id unchanged.
    EXPECT_EQ(next_written(),
        R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":"thirty-three","error":{"code":-32000,"message":"too many active MCP requests"}}})");
    EXPECT_EQ(*started_, 32);

    // Once the running ones finish, new requests are started again.
    gate_.request_stop();
    // The refusal has already been taken out, which leaves one answer for each admitted request;
    // 32 fit well within the 64 slots.
    ASSERT_TRUE(eventually([&] { return pair_.outbox.queued_frames() == 32; }));
    ASSERT_TRUE(eventually([&] {
        // Finished tasks leave the table only when they are collected here. This is repeated
        // because a task can still be ending just after its answer was queued.
        mcp_.take_finished_tasks();
        return mcp_.task_count() == 0;
    }));
    request(33);
    EXPECT_TRUE(eventually([&] { return *started_ == 33; }));
}

TEST_F(WsRouterMcpTest, ASecondRequestWithARunningIdIsDroppedAndCancelAbortsIt)
{
    request(5);
    ASSERT_TRUE(eventually([&] { return *started_ == 1; }));
    // Dropped without an answer: the outbox is found empty at the end. The notification after it
    // has no id and must not start a task either.
    request(5);
    route(R"({"type":"mcp","payload":{"jsonrpc":"2.0","method":"notifications/progress"}})");
    // A task started by mistake would run on a worker, so it gets time to raise the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*started_, 1);
    EXPECT_EQ(mcp_.task_count(), 1u);

    // A cancellation of an unknown request changes nothing; of the running one, aborts it.
    route(R"({"type":"mcp","payload":{"method":"notifications/cancelled","params":{"requestId":"5"}}})");
    // The cancellation named the string "5", whose key includes the quotes. The running request
    // has the number 5 and the key 5 without them, so it is not hit.
    EXPECT_TRUE(mcp_.has_active_mcp_request("5"));
    route(R"({"type":"mcp","payload":{"method":"notifications/cancelled","params":{"requestId":5}}})");
    // The key is released during the routing itself. The task may end a little later, which is why
    // the count of tasks is polled below.
    EXPECT_FALSE(mcp_.has_active_mcp_request("5"));
    ASSERT_TRUE(eventually([&] {
        mcp_.take_finished_tasks();
        return mcp_.task_count() == 0;
    }));
    EXPECT_EQ(pair_.outbox.queued_frames(), 0u); // aborted before it answered

    // The id is free again.
    request(5);
    // The count becomes 2, not 3, which also confirms that the duplicate sent earlier never
    // started.
    EXPECT_TRUE(eventually([&] { return *started_ == 2; }));
}

TEST_F(WsRouterMcpTest, AbortingTheTableEndsEveryRequestOfTheConnection)
{
    for (int id = 1; id <= 3; ++id)
        request(id);
    ASSERT_TRUE(eventually([&] { return *started_ == 3; }));
    bool is_browser_closed = false;
    // Takes over the table, so mcp_ must not be used afterwards. The flag is checked right after
    // the call, so the callback has to run before it returns.
    abort_active_mcp_requests(std::move(mcp_), [&] { is_browser_closed = true; });
    EXPECT_TRUE(is_browser_closed);
    // The aborts reach the tasks on their own strands; only then may the gate open.
    std::this_thread::sleep_for(30ms);
    // A request that survived the abort would now pass the gate and push its reply. After the
    // pause below, an empty queue therefore shows that all three were ended.
    gate_.request_stop();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(pair_.outbox.queued_frames(), 0u);
}

}
}
