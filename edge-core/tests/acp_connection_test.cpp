/*
 * Runs an AcpConnection over a pair of pipes while the test itself plays the agent at the far end.
 * Most cases go through the fixture: open the connection, send a call, read the frame or write a
 * raw line as the agent, then await the reply. They pin down how calls are numbered and matched to
 * answers, how agent requests and notifications reach the handler, where the size and count limits
 * lie, and which reason callers get after a close. The connection works on runtime threads, so
 * shared state is read under locks or through atomics and waits are bounded. The last test builds
 * its own runtime, because it depends on there being a single worker.
 */
#include "edge-core/acp/proto/acp_connection.h"

#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/tests/acp_test_support.h"

#include "common/async/timeout.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::edge::acp::test {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

// The limit counts a line without its line feed, in both directions: 4 * 1024 * 1024 bytes pass,
// and one more is too many.
constexpr std::size_t four_mib = 4'194'304;

// Handler jobs for agent requests run on the blocking pool, so at most four run at a time here.
// The test that sends 17 requests therefore shows that the callback capacity of 16 counts jobs
// still waiting for a thread.
common::async::RuntimeOptions test_runtime()
{
    common::async::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 4;
    return options;
}

// A JSON line of exactly `size` bytes (line feed not counted) that answers call `id` with a string.
std::string response_of_size(std::uint64_t id, std::size_t size)
{
    std::string const head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":")";
    std::string const tail = "\"}";
    // `size` must be at least the length of head and tail together, as the unsigned subtraction
    // would wrap below that. For id 1 the head has 34 bytes and the tail 2, so a line of 4,194,304
    // bytes carries 4,194,268 times 'x'.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// GoogleTest builds a new fixture for each test, so call ids start again at 1 and tests may name
// them literally.
class AcpConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to an agent that closed its input must fail the write, not end the test binary.
        common::process::ignore_sigpipe_process_wide();
    }

    void TearDown() override
    {
        // The connection goes before the pipes, so it is torn down while the agent's ends still
        // exist. The runtime that both were created on is still alive here.
        connection.reset();
        pipes.reset();
    }

    // Keeps the RecordingHandler in the fixture, so that a test can hold, release and inspect it
    // while the connection uses it too. Tests in which the agent sends no request leave `answer`
    // empty.
    void open(test::RecordingHandler::Answer answer = {}, AcpConnectionOptions options = {},
        zarn::test::AcpPipeOptions pipe_options = {})
    {
        handler = std::make_shared<RecordingHandler>(std::move(answer));
        open_with(handler, options, pipe_options);
    }

    // Takes a handler of the test's own and leaves `handler` null. The return type has to be void,
    // because ASSERT_TRUE contains a plain return.
    void open_with(std::shared_ptr<AcpClientHandler> chosen, AcpConnectionOptions options = {},
        zarn::test::AcpPipeOptions pipe_options = {})
    {
        auto created = zarn::test::AcpPipePair::create(runtime.executor(), pipe_options);
        ASSERT_TRUE(created) << created.error();
        pipes = std::move(*created);
        // The connection takes over the child's two ends, while `pipes` stays with the test for
        // reading and writing as the agent.
        connection = AcpConnection::open(
            runtime, pipes->take_child_stdin(), pipes->take_child_stdout(), std::move(chosen), options);
    }

    // An error here means the call was refused at once, for example by a limit or a closed
    // connection. Failures after that arrive through await() instead.
    std::expected<AcpPendingCall, std::string> send(
        std::string_view method = "session/new", Value params = Value::object())
    {
        return acp_send_request(*connection, method, std::move(params));
    }

    // Consumes the call and folds three layers into one reply: whether the task itself failed,
    // whether the 10 s ran out, and what the connection answered. The first two become error texts
    // of their own, so a hang shows up as a failed comparison and does not block the test run.
    AcpReply await(AcpPendingCall call)
    {
        auto waiting = acp_await_response(std::move(call));
        auto bounded = common::async::with_timeout(10s, std::move(waiting));
        auto outcome = common::async::block_on(runtime, std::move(bounded));
        if (!outcome)
            return std::unexpected("task: " + outcome.error().to_string());
        if (!*outcome)
            return std::unexpected(std::string("the test's 10 s wait ran out"));
        // The first dereference opens the result of block_on, the second that of with_timeout.
        return std::move(**outcome);
    }

    // Reads the agent's next line as JSON.
    Value agent_reads()
    {
        // Uses EXPECT because the method returns a value. On failure the caller gets a null Value,
        // and its own comparisons then fail as well. Some tests call this only to take a frame out
        // of the pipe.
        auto line = pipes->agent_read_line(10s);
        EXPECT_TRUE(line);
        return line ? parse_json(*line) : Value();
    }

    std::size_t pending_count()
    {
        // The table is shared with the connection's work on the runtime threads, so its size may
        // only be read under the mutex.
        std::lock_guard lock(connection->shared()->mutex);
        return connection->shared()->pending.size();
    }

    void wait_closed()
    {
        for (int i = 0; i < 1000 && !connection->is_closed(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(connection->is_closed());
    }

    // Declared first and so destroyed last: the members below may still use its executor while
    // they go away.
    common::async::Runtime runtime { test_runtime() };
    std::shared_ptr<RecordingHandler> handler;
    std::unique_ptr<zarn::test::AcpPipePair> pipes;
    std::unique_ptr<AcpConnection> connection;
};

TEST_F(AcpConnectionTest, CallsAreNumberedFromOneAndCompletedByTheirResponses)
{
    open();
    auto first = send("session/new", parse_json(R"({"cwd":"/w"})"));
    auto second = send("session/prompt");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id(), 1u);
    EXPECT_EQ(second->id(), 2u);
    // Comparing the written text, not single members, also fixes the order of the members in the
    // frame.
    EXPECT_EQ(
        common::json::write(agent_reads()), R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w"}})");
    EXPECT_EQ(agent_reads()["id"], 2);
    // Answered out of order; an answer without "jsonrpc" counts, one with only an id is null.
    ASSERT_TRUE(pipes->agent_write("{\"id\":2,\"result\":1}\n{\"id\":1}\n"));
    EXPECT_EQ(await(std::move(*second)), AcpReply(Value(1)));
    EXPECT_EQ(await(std::move(*first)), AcpReply(Value()));
    // A completed call must give up its table entry, or finished calls would count against the
    // limit on pending ones.
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(AcpConnectionTest, ResponsesAreClassifiedByTheirIdAndErrorMember)
{
    struct Case {
        char const* name;
        std::string line;
        AcpReply expected;
    };
    open();
    // Each row answers a fresh call whose id replaces {id}; lines that are no answer are followed by
    // a null result, which the call must receive instead.
    std::vector<Case> const cases = {
        { "error null fails", R"({"id":{id},"error":null})", std::unexpected(std::string("agent returned an error")) },
        { "error string fails", R"({"id":{id},"error":"boom"})",
            std::unexpected(std::string("agent returned an error")) },
        { "error wins over result", R"({"id":{id},"result":1,"error":{"message":"x"}})",
            std::unexpected(std::string("x")) },
        { "result null is success", R"({"id":{id},"result":null})", AcpReply(Value()) },
        { "string id never matches", R"({"id":"{id}","result":7})", AcpReply(Value()) },
        { "fractional id never matches", R"({"id":{id}.0,"result":7})", AcpReply(Value()) },
        { "batch arrays are dropped", R"([{"id":{id},"result":7}])", AcpReply(Value()) },
        { "a bare number is dropped", R"(42)", AcpReply(Value()) },
        { "non-JSON is dropped", R"(hello {id})", AcpReply(Value()) },
        { "a numeric method makes a response", R"({"id":{id},"method":5,"result":3})", AcpReply(Value(3)) },
        // members are located, not built, so these rest on the line's own order and spacing
        { "the last of a repeated member counts", R"({"id":"x","result":1,"id":{id},"result":[2]})",
            AcpReply(parse_json("[2]")) },
        { "white space around members is no part of them", R"( { "id" : {id} , "result" : { "a" : [ ] } } )",
            AcpReply(parse_json(R"({"a":[]})")) },
        { "an escaped member name is the same name", R"({"\u0069d":{id},"result":5})", AcpReply(Value(5)) },
        { "a fault after the answer makes no answer", R"({"id":{id},"result":1,"x":tru})", AcpReply(Value()) },
        { "invalid text in an unread member makes no answer", "{\"id\":{id},\"result\":1,\"x\":\"\xff\"}",
            AcpReply(Value()) },
    };
    // All rows share one connection, so a line that damaged its state would also spoil the rows
    // after it. Each row's call takes the next id, from 1 for the first row.
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto call = send();
        ASSERT_TRUE(call);
        auto const id = std::to_string(call->id());
        // Takes the request out of the pipe, so that unread frames do not pile up over the rows.
        agent_reads();
        std::string line = row.line;
        // The search may start from the beginning each time, since the digits put in never contain
        // the placeholder. In the sixth row the id is 6 and the line becomes
        // {"id":6.0,"result":7}.
        for (auto at = line.find("{id}"); at != std::string::npos; at = line.find("{id}"))
            line.replace(at, 4, id);
        // Where the row's line already answered the call, this second answer finds nobody waiting.
        // Where it did not, the null result completes the call, so a dropped line is noticed
        // without waiting for a timeout.
        std::string const follow_up = R"({"id":)" + id + R"(,"result":null})";
        ASSERT_TRUE(pipes->agent_write(line + "\n" + follow_up + "\n"));
        EXPECT_EQ(await(std::move(*call)), row.expected);
    }
    // None of the malformed or unmatched lines may count as a reason to close.
    EXPECT_FALSE(connection->is_closed());
}

// Reads params only as the text they came in: notifications are recorded, requests answered with
// their params text.
class ParamsTextHandler final : public AcpClientHandler {
public:
    // Answers with an error so that a connection that built the params and called this overload
    // would fail the test, which expects results from the text overload.
    std::expected<Value, AcpRpcError> handle_request(std::string const&, Value) override
    {
        return std::unexpected(acp_rpc_error_new(AcpErrorKind::InternalError));
    }
    void handle_notification(std::string const&, Value) override { }
    std::expected<Value, AcpRpcError> handle_request_text(std::string const&, ValueText params) override
    {
        // Absent params are told apart from present ones, so a request without the member is
        // answered with "(none)".
        return Value(params.has_value() ? std::string(params.text()) : std::string("(none)"));
    }
    void handle_notification_text(std::string const& method, ValueText params) override
    {
        std::lock_guard lock(mutex);
        // Copies the text, because the view is only good during this call. Absent params give
        // empty text, which leaves the entry "n " with its trailing space.
        notifications.emplace_back(method + " " + std::string(params.text()));
        changed.notify_all();
    }
    bool log_ignored_lines() const override { return false; }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> notifications;
};

TEST_F(AcpConnectionTest, HandlersMayTakeParamsAsTheTextTheAgentWrote)
{
    auto text_handler = std::make_shared<ParamsTextHandler>();
    open_with(text_handler);
    // A request's text outlives the line it came in (its job runs later, on the blocking pool),
    // and a notification's is whole while the handler has it, lines before and after included.
    ASSERT_TRUE(pipes->agent_write("{\"id\":\"r\",\"method\":\"q\",\"params\": [1, {\"a\" : 2}] }\n"
                                   "{\"method\":\"n\",\"params\":{ \"b\" : [ ] }}\n"
                                   "{\"id\":7,\"method\":\"q\"}\n"
                                   "{\"method\":\"n\"}\n"));
    auto first = agent_reads();
    auto second = agent_reads();
    // The two requests are separate jobs on the blocking pool, so either answer may come first.
    // They are put in order by id before the comparison.
    if (first["id"] != "r")
        std::swap(first, second);
    // The space between the colon and the value is gone while the spacing inside the value is
    // kept, so the params were passed on as text and not written anew.
    EXPECT_EQ(common::json::write(first), R"({"jsonrpc":"2.0","id":"r","result":"[1, {\"a\" : 2}]"})");
    EXPECT_EQ(common::json::write(second), R"json({"jsonrpc":"2.0","id":7,"result":"(none)"})json");
    std::unique_lock lock(text_handler->mutex);
    // The wait returns with the lock held, which also covers the comparison of the list below.
    ASSERT_TRUE(text_handler->changed.wait_for(lock, 10s, [&] { return text_handler->notifications.size() >= 2; }));
    EXPECT_EQ(text_handler->notifications, (std::vector<std::string> { R"(n { "b" : [ ] })", "n " }));
}

TEST_F(AcpConnectionTest, TheFirstCloseReasonReachesEveryPendingAndLaterCall)
{
    open();
    auto waiting = send();
    ASSERT_TRUE(waiting);
    connection->close("first reason");
    // Must have no effect: the checks below find the first reason in the waiting call, in a new
    // call and in a bare frame.
    connection->close("second reason");
    EXPECT_EQ(await(std::move(*waiting)), AcpReply(std::unexpected(std::string("first reason"))));
    auto later = send();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "first reason");
    auto refused = connection->send_frame("{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "first reason");
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(AcpConnectionTest, The65thQueuedFrameClosesTheConnection)
{
    // The long write timeout keeps the stuck write from closing the connection first, which would
    // give a different reason. The small pipe makes the writer stall early.
    open({}, AcpConnectionOptions { .write_timeout = 60s }, { .stdin_pipe_bytes = 4096 });
    // A frame larger than the pipe: once its first bytes arrive, the writer holds it, stuck.
    ASSERT_TRUE(connection->send_frame(std::string(100'000, ' ')));
    for (int i = 0; i < 1000 && pipes->frame_bytes_waiting() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(pipes->frame_bytes_waiting(), 0u);
    // This call is frame 1 in the queue. The loop below adds frames 2 to 64, so the next one is
    // the 65th; the large frame held by the writer no longer takes a place.
    auto waiting = send();
    ASSERT_TRUE(waiting);
    for (int frame = 2; frame <= 64; ++frame)
        ASSERT_TRUE(connection->send_frame("{}")) << frame;
    auto refused = connection->send_frame("{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ACP outgoing queue capacity exceeded");
    // Overflow is not just the sender's problem: it closes the connection, so the call already
    // queued fails with the same text.
    EXPECT_EQ(
        await(std::move(*waiting)), AcpReply(std::unexpected(std::string("ACP outgoing queue capacity exceeded"))));
}

TEST_F(AcpConnectionTest, OutgoingFramesUpToFourMebibytesAreWrittenAndLargerOnesRefused)
{
    open();
    // Exactly the limit goes out with its line feed; one byte more fails only its sender.
    std::string const at_limit = std::string(four_mib, ' ');
    // Returns once the frame is queued, before the agent has read anything. The line is then
    // drained by the read below.
    ASSERT_TRUE(connection->send_frame(at_limit));
    auto const written = pipes->agent_read_line(20s);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), four_mib);
    auto refused = connection->send_frame(std::string(four_mib + 1, ' '));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ACP frame size limit exceeded");
    // A request too large to send leaves no pending entry and uses up its id.
    auto too_large = send("session/prompt", Value(std::string(four_mib, 'p')));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "ACP frame size limit exceeded");
    EXPECT_EQ(pending_count(), 0u);
    auto next = send();
    ASSERT_TRUE(next);
    // The refused request had taken id 1, so the next call gets 2.
    EXPECT_EQ(next->id(), 2u);
    EXPECT_FALSE(connection->is_closed());
}

TEST_F(AcpConnectionTest, IncomingLinesUpToFourMebibytesAreHandledAndLongerOnesClose)
{
    open();
    auto call = send();
    ASSERT_TRUE(call);
    agent_reads();
    std::string const at_limit = response_of_size(1, four_mib);
    ASSERT_EQ(at_limit.size(), four_mib);
    // Writes from a second thread, as a line this long does not fit in the pipe at once and the
    // write has to go on while the test waits for the reply.
    std::thread agent([&] { pipes->agent_write(at_limit + "\n"); });
    auto reply = await(std::move(*call));
    agent.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, parse_json(at_limit)["result"]);

    // One byte more closes the connection before any line feed arrives.
    auto second = send();
    ASSERT_TRUE(second);
    std::thread flooding([&] { pipes->agent_write(std::string(four_mib + 1, 'y')); });
    EXPECT_EQ(
        await(std::move(*second)), AcpReply(std::unexpected(std::string("ACP incoming frame size limit exceeded"))));
    pipes->close_agent_input();
    // A write blocked on a full pipe ends only when the reading end is closed, so the connection
    // is dropped before the join.
    connection.reset();
    flooding.join();
}

TEST_F(AcpConnectionTest, AgentRequestsBeyondTheCallbackCapacityAreRefusedAtOnce)
{
    open([](std::string const&, Value params) -> std::expected<Value, AcpRpcError> { return params; });
    // With the handler held, none of the first 16 requests can finish, so the 17th must meet a
    // full capacity.
    handler->hold();
    std::string lines;
    // Each request carries its own id as params and the handler echoes them, so an answer given to
    // the wrong request shows up as a result that differs from its id.
    for (int id = 1; id <= 17; ++id)
        lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id)
            + R"(,"method":"session/request_permission","params":)" + std::to_string(id) + "}\n";
    ASSERT_TRUE(pipes->agent_write(lines));
    // This has to be the first frame the agent reads, since the other answers are still held back.
    // It shows that a refusal does not queue behind the running callbacks.
    EXPECT_EQ(common::json::write(agent_reads()),
        R"({"jsonrpc":"2.0","id":17,"error":{"code":-32603,"message":"Internal error","data":{"reason":"ACP callback capacity exceeded"}}})");
    handler->release();
    std::vector<int> answered;
    for (int i = 0; i < 16; ++i) {
        auto answer = agent_reads();
        EXPECT_EQ(answer["result"], answer["id"]);
        answered.push_back(answer["id"].get<int>());
    }
    // The jobs finish in no fixed order. After sorting, position id - 1 must hold each id from 1
    // to 16 exactly once.
    std::sort(answered.begin(), answered.end());
    for (int id = 1; id <= 16; ++id)
        EXPECT_EQ(answered[id - 1], id);
}

TEST_F(AcpConnectionTest, AgentRequestIdsAreEchoedAndOversizedOrFailingAnswersReplaced)
{
    open([](std::string const& method, Value) -> std::expected<Value, AcpRpcError> {
        // The string alone fills the limit, so with the envelope around it the answer is too
        // large. The agent must still get an answer under the same id, and so an error takes its
        // place.
        if (method == "big")
            return Value(std::string(four_mib, 'b'));
        // The exception must not escape into the runtime: it comes back to the agent as an
        // internal error that quotes its message.
        if (method == "throws")
            throw std::runtime_error("handler broke");
        return std::unexpected(acp_rpc_error_new(AcpErrorKind::MethodNotFound));
    });
    ASSERT_TRUE(pipes->agent_write(R"({"jsonrpc":"2.0","id":"abc","method":"nothing"})"
                                   "\n"));
    EXPECT_EQ(common::json::write(agent_reads()),
        R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"Method not found"}})");
    ASSERT_TRUE(pipes->agent_write(R"({"jsonrpc":"2.0","id":[1],"method":"big"})"
                                   "\n"));
    EXPECT_EQ(common::json::write(agent_reads()),
        R"({"jsonrpc":"2.0","id":[1],"error":{"code":-32603,"message":"Internal error","data":{"reason":"ACP callback response frame size limit exceeded"}}})");
    ASSERT_TRUE(pipes->agent_write(R"({"jsonrpc":"2.0","id":-4,"method":"throws"})"
                                   "\n"));
    EXPECT_EQ(common::json::write(agent_reads()),
        R"({"jsonrpc":"2.0","id":-4,"error":{"code":-32603,"message":"Internal error","data":{"reason":"task panicked with message \"handler broke\""}}})");
    // Notifications (no id, or a null id) go to the handler in order.
    ASSERT_TRUE(pipes->agent_write(R"({"method":"session/update","params":{"n":1}})"
                                   "\n"
                                   R"({"method":"x","id":null})"
                                   "\n"));
    ASSERT_TRUE(handler->wait_for_notifications(2));
    auto const notifications = handler->notifications();
    EXPECT_EQ(notifications[0].first, "session/update");
    EXPECT_EQ(common::json::write(notifications[0].second), R"({"n":1})");
    EXPECT_EQ(notifications[1].first, "x");
    // A notification without params reaches the handler as a null Value, not as an empty object.
    EXPECT_TRUE(notifications[1].second.is_null());
}

TEST_F(AcpConnectionTest, The65thPendingCallIsRefusedUntilOneCompletes)
{
    open();
    std::vector<AcpPendingCall> calls;
    for (int i = 0; i < 64; ++i) {
        auto call = send();
        ASSERT_TRUE(call) << i;
        calls.push_back(std::move(*call));
    }
    // The agent takes the 64 frames, so that only the pending table limits the next send.
    for (int i = 0; i < 64; ++i)
        agent_reads();
    auto refused = send();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ACP request capacity exceeded");
    // Abandoning one frees its place; the refused id stays used up.
    calls.erase(calls.begin());
    auto accepted = send();
    ASSERT_TRUE(accepted) << accepted.error();
    // Calls 1 to 64 were accepted and the refused one used up 65, so this one is 66.
    EXPECT_EQ(accepted->id(), 66u);
    EXPECT_EQ(pending_count(), 64u);
    // The agent's late answer to the abandoned call 1 is dropped and disturbs nobody.
    ASSERT_TRUE(pipes->agent_write(R"({"id":1,"result":"late"})"
                                   "\n"
                                   R"({"id":2,"result":"two"})"
                                   "\n"));
    // Call 1 was erased, so the front is now call 2. Its answer came after the late one in the
    // same stream, so once it arrives the late one has already been dealt with.
    EXPECT_EQ(await(std::move(calls.front())), AcpReply(Value("two")));
    EXPECT_FALSE(connection->is_closed());
}

TEST_F(AcpConnectionTest, AnAgentThatStopsReadingTimesTheWriterOut)
{
    // The 100,000 byte request cannot fit in the 4096 byte pipe and nobody reads it, so the write
    // is still unfinished when the 200 ms are over.
    open({}, AcpConnectionOptions { .write_timeout = 200ms }, { .stdin_pipe_bytes = 4096 });
    auto call = send("session/prompt", Value(std::string(100'000, 'w')));
    ASSERT_TRUE(call);
    auto reply = await(std::move(*call));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "ACP write timeout");
}

TEST_F(AcpConnectionTest, WritingToAnAgentThatClosedItsInputFailsWithBrokenPipe)
{
    open();
    // Closed before the call is sent. The send still succeeds, because it only queues the frame;
    // the failure of the write reaches the caller through await().
    pipes->close_agent_input();
    auto call = send();
    ASSERT_TRUE(call);
    EXPECT_EQ(
        await(std::move(*call)), AcpReply(std::unexpected(std::string("ACP write failed: Broken pipe (os error 32)"))));
}

TEST_F(AcpConnectionTest, APartialLastLineIsHandledBeforeTheEndOfOutputCloses)
{
    open();
    auto call = send();
    ASSERT_TRUE(call);
    auto other = send();
    ASSERT_TRUE(other);
    // No line feed follows, so only the end of the output can complete this line. If the close
    // were handled first, call 1 would fail like the other one.
    ASSERT_TRUE(pipes->agent_write(R"({"jsonrpc":"2.0","id":1,"result":5})"));
    pipes->close_agent_output();
    EXPECT_EQ(await(std::move(*call)), AcpReply(Value(5)));
    EXPECT_EQ(await(std::move(*other)), AcpReply(std::unexpected(std::string(acp_process_ended))));
    EXPECT_EQ(connection->close_reason(), std::string(acp_process_ended));
}

TEST_F(AcpConnectionTest, TheReadByteCapEndsTheOutputWhereItFalls)
{
    std::string const answer = R"({"jsonrpc":"2.0","id":1,"result":5})"
                               "\n";
    // The answer has 36 bytes with its line feed, so the cap is 46. Ten bytes of the second line
    // get through, {"jsonrpc", which is no JSON, and the cap then counts as the end of the output.
    open({}, AcpConnectionOptions { .read_byte_cap = answer.size() + 10 });
    auto first = send();
    auto second = send();
    ASSERT_TRUE(first && second);
    // The first answer fits under the cap; the second is cut and its remains are not JSON.
    ASSERT_TRUE(pipes->agent_write(answer
        + R"({"jsonrpc":"2.0","id":2,"result":6})"
          "\n"));
    EXPECT_EQ(await(std::move(*first)), AcpReply(Value(5)));
    EXPECT_EQ(await(std::move(*second)), AcpReply(std::unexpected(std::string(acp_process_ended))));
}

TEST_F(AcpConnectionTest, DroppingTheConnectionFailsItsCallsWithoutWaitingForABusyHandler)
{
    open([](std::string const&, Value) -> std::expected<Value, AcpRpcError> { return Value(1); });
    handler->hold();
    ASSERT_TRUE(pipes->agent_write(R"({"id":9,"method":"slow"})"
                                   "\n"));
    // The handler must already be running when the connection is dropped. Otherwise the test would
    // not show that dropping leaves a busy handler behind.
    ASSERT_TRUE(handler->wait_for_requests_started(1));
    auto call = send();
    ASSERT_TRUE(call);
    auto const started = std::chrono::steady_clock::now();
    // The handler is released only at the end of the test, so a destructor that waited for it
    // would hang here.
    connection.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(await(std::move(*call)), AcpReply(std::unexpected(std::string(acp_process_ended))));
    // The task ended and dropped its streams: the agent sees the end of its input.
    while (pipes->agent_read_line(10s)) { }
    // The loop above also ends when a read times out, so this check is what proves that the stream
    // was really closed.
    EXPECT_TRUE(pipes->saw_end_of_input());
    // Lets the held job finish, so that its blocking thread is free before the runtime is
    // destroyed.
    handler->release();
}

TEST_F(AcpConnectionTest, ACallAbandonedByItsDeadlineLeavesNoEntry)
{
    open();
    auto call = send();
    ASSERT_TRUE(call);
    auto waiting = acp_await_response(std::move(*call));
    auto bounded = common::async::with_timeout(50ms, std::move(waiting));
    auto outcome = common::async::block_on(runtime, std::move(bounded));
    ASSERT_TRUE(outcome);
    // The outer result says that the task ran properly; the empty inner one says that the deadline
    // passed. The agent never answers here, so only dropping the wait can have removed the entry.
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(pending_count(), 0u);
}

// Counts notifications; at the first one it queues a step on the runtime that records the count
// then, so the test sees how far the reader got before anything else could run.
class TurnProbe final : public AcpClientHandler {
public:
    explicit TurnProbe(common::async::Executor executor)
        : executor_(std::move(executor))
    {
    }

    std::expected<Value, AcpRpcError> handle_request(std::string const&, Value) override
    {
        return std::unexpected(acp_rpc_error_new(AcpErrorKind::MethodNotFound));
    }
    void handle_notification(std::string const&, Value) override
    {
        // fetch_add returns the count before the addition, so just one notification sees 0 and
        // only one step is posted.
        if (seen.fetch_add(1) == 0)
            boost::asio::post(executor_, [this] { seen_when_others_ran = seen.load(); });
    }
    bool log_ignored_lines() const override { return false; }

    std::atomic<int> seen { 0 };
    // Stays at -1 until the posted step has run, which lets the test tell "not yet" from a real
    // count.
    std::atomic<int> seen_when_others_ran { -1 };

private:
    common::async::Executor executor_;
};

// An agent whose output is always there to read must not keep the only worker to itself until it
// pauses: after a run of reads the reader lets what else is ready run.
TEST(AcpConnectionTurnsTest, AReaderWithBytesAlwaysWaitingLetsOtherWorkRun)
{
    common::process::ignore_sigpipe_process_wide();
    common::async::RuntimeOptions options;
    // With a second worker the posted step could run beside the reader, and the test would pass
    // even if the reader never gave way.
    options.worker_threads = 1;
    options.blocking_threads = 2;
    common::async::Runtime runtime(options);
    auto pipes = zarn::test::AcpPipePair::create(runtime.executor());
    ASSERT_TRUE(pipes) << pipes.error();
    auto child_stdout = (*pipes)->take_child_stdout();
    // 96 lines of 8 KiB, all written before the connection reads: more than one run of reads.
    constexpr int lines = 96;
    // The lines need 96 * 8192 = 786,432 bytes, which fit in 1 MiB. The call returns the size
    // actually set, or -1 on failure, and both a smaller pipe and an error skip the test. Without
    // the room, the write below would block, as nothing reads yet.
    if (::fcntl(child_stdout.native_handle(), F_SETPIPE_SZ, 1 << 20) < lines * 8192)
        GTEST_SKIP() << "this system gives no pipe of 1 MiB";
    std::string const head = R"({"jsonrpc":"2.0","method":"probe","params":")";
    // The filler leaves space for the closing quote and brace within 8191 bytes, and the line feed
    // makes it 8192.
    std::string const line = head + std::string(8191 - head.size() - 2, 'x') + "\"}\n";
    ASSERT_EQ(line.size(), 8192u);
    std::string all;
    for (int i = 0; i < lines; ++i)
        all += line;
    ASSERT_TRUE((*pipes)->agent_write(all));

    auto probe = std::make_shared<TurnProbe>(runtime.executor());
    auto connection = AcpConnection::open(runtime, (*pipes)->take_child_stdin(), std::move(child_stdout), probe, {});
    for (int i = 0; i < 1000 && (probe->seen < lines || probe->seen_when_others_ran < 0); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(probe->seen, lines);
    EXPECT_GT(probe->seen_when_others_ran, 0);
    // A count of 96 would mean that the reader took all lines before the posted step got its turn.
    EXPECT_LT(probe->seen_when_others_ran, lines);
    connection.reset();
}

}
}
