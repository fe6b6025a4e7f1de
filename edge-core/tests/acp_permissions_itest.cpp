// Permission requests of a real agent during a turn: the question reaches the turn's sink, only an
// offered answer reaches the agent, a time-out falls back to the local policy, a cancelled, stopped
// or disconnected request is answered "cancelled", and a waiting request pauses the idle deadline.
#include "edge-core/acp/agent/permission_receiver.h"

#include "common/async/block_on.h"
#include "common/async/spawn_blocking.h"
#include "common/async/timeout.h"
#include "common/time/clock_system.h"
#include "edge-core/acp/agent/agent_identity.h"
#include "edge-core/acp/agent/agent_process_stop.h"
#include "edge-core/acp/approval/permission_registry.h"
#include "edge-core/tests/acp_session_host.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// The ids and kinds are what the later checks build on. When a request times out under the allow
// policy the allow_once option "yes" is chosen, and under ask the reject_once option "no", so
// changing an id here changes the expected answers below.
constexpr char const* asking_scenario = R"({"session/prompt": {
    "permission": {"options": [
        {"optionId": "yes", "name": "Allow", "kind": "allow_once"},
        {"optionId": "no", "name": "Reject", "kind": "reject_once"}
    ]},
    "result": {"stopReason": "end_turn"}
}})";

// Asks only once session/cancel has arrived, and answers the prompt regardless.
constexpr char const* asking_after_cancel_scenario = R"({"session/prompt": {
    "ignore_cancel": true, "wait_cancel": true,
    "permission": {"options": [
        {"optionId": "yes", "name": "Allow", "kind": "allow_once"},
        {"optionId": "no", "name": "Reject", "kind": "reject_once"}
    ]},
    "result": {"stopReason": "end_turn"}
}})";

// As many requests at once as one agent may have in progress.
constexpr char const* asking_many_scenario = R"({"session/prompt": {
    "permission": {"count": 16, "options": [
        {"optionId": "yes", "name": "Allow", "kind": "allow_once"},
        {"optionId": "no", "name": "Reject", "kind": "reject_once"}
    ]},
    "result": {"stopReason": "end_turn"}
}})";

// Every check looks at two ends of one request: the events recorded by the turn's sink, and the
// JSON lines the agent itself received. Comparing both shows that the reported decision is also
// the one that was sent.
class AgentPermissions : public AgentSessionHost {
protected:
    // The options are passed on to the host so that a derived fixture can run the same tests on a
    // runtime with fewer threads.
    explicit AgentPermissions(common::async::RuntimeOptions options = {})
        : AgentSessionHost(std::move(options))
    {
    }

    // The scenario has to be written before launch(), because the agent plays what it finds there.
    // A failed launch returns null, which callers must check. A session that fails to open is only
    // recorded as a test failure, and the agent is still returned.
    std::shared_ptr<AcpAgent> launch_asking(
        std::string const& conversation = "conv", char const* scenario = asking_scenario)
    {
        write_scenario(scenario);
        auto agent = launch();
        if (agent) {
            auto opened = ensure(agent, conversation, open_params());
            EXPECT_TRUE(opened) << opened.error();
        }
        return agent;
    }

    // The answer the agent received to its permission request.
    Value answer_received()
    {
        // Only a result object with an "outcome" member counts, so other traffic to the agent is
        // skipped. The first match wins, which is why tests that launch several agents remove the
        // transcript before each launch; otherwise an earlier row's answer would be found again.
        for (auto const& line : received()) {
            if (line.contains("result") && line["result"].is_object() && line["result"].contains("outcome"))
                return line["result"]["outcome"];
        }
        return Value();
    }

    // Waits until the agent has received the answer to its permission request.
    Value wait_for_answer()
    {
        // Polls for at least 20 seconds (2000 rounds of 10 ms), then returns null. The caller's
        // comparison then fails with a message instead of the suite hanging.
        for (int i = 0; i < 2000; ++i) {
            auto answer = answer_received();
            if (!answer.is_null())
                return answer;
            std::this_thread::sleep_for(10ms);
        }
        return Value();
    }
};

TEST_F(AgentPermissions, AnOfferedAnswerReachesTheAgent)
{
    auto agent = launch_asking();
    ASSERT_TRUE(agent);
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "write it", sink);
    // The event has to be waited for before front() is read, since the agent asks at its own pace
    // and the list may still be empty.
    ASSERT_TRUE(sink.wait_for<PermissionRequestEvent>(1));
    auto const request = sink.of_kind<PermissionRequestEvent>().front();
    // This test leaves permission_wait alone, so the event carries the default wait: 300,000 ms,
    // which is five minutes.
    EXPECT_EQ(request.request_id.size(), 32u);
    EXPECT_EQ(request.timeout_ms, 300'000u);
    EXPECT_EQ(request.options[0]["optionId"], Value("yes"));
    EXPECT_EQ(request.tool_call["toolCallId"], Value("call-1"));

    // True means that a request with this id was waiting and took the answer. The same call at the
    // end of the test returns false, because the finished request has left the registry.
    EXPECT_TRUE(agent->environment.permissions->answer(request.request_id, "yes"));
    auto output = finish(turn);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome));
    EXPECT_EQ(answer_received(), parse_json(R"({"outcome":"selected","optionId":"yes"})"));
    auto const outcomes = sink.of_kind<PermissionOutcomeEvent>();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].decision, "yes");
    EXPECT_EQ(outcomes[0].reason, "answered");
    EXPECT_EQ(outcomes[0].request_id, request.request_id);
    // A late second answer finds nobody waiting.
    EXPECT_FALSE(agent->environment.permissions->answer(request.request_id, "no"));
}

// The policy is a fallback for silence, not for a bad answer. The first row shows the difference:
// its policy is allow, yet the unoffered "maybe" leads to "cancelled" and not to "yes".
TEST_F(AgentPermissions, OnlyTheRequestsOwnTimeOutFallsBackToThePolicy)
{
    struct Row {
        char const* name;
        AgentPermissionPolicy policy;
        std::optional<std::string> answer;
        // 30 s is long enough that the answered row is not decided by its own time-out, while 300
        // ms lets the two silent rows expire quickly.
        std::chrono::milliseconds wait;
        // None: the outcome "cancelled".
        std::optional<std::string> chosen;
        std::string reason;
    };
    Row const rows[] = {
        { "an option that was not offered", AgentPermissionPolicy::Allow, "maybe", 30s, std::nullopt,
            "answer not offered" },
        { "time-out with ask", AgentPermissionPolicy::Ask, std::nullopt, 300ms, "no", "timed out (local policy ask)" },
        { "time-out with allow", AgentPermissionPolicy::Allow, std::nullopt, 300ms, "yes",
            "timed out (local policy allow)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(transcript());
        auto agent = launch_asking(row.name);
        ASSERT_TRUE(agent);
        // Policy and wait are changed after the launch but before the turn starts, so they are in
        // place when the agent asks.
        agent->launch.permission = row.policy;
        agent->environment.timings.permission_wait = row.wait;
        RecordingSink sink;
        // The row's name doubles as the conversation id and must be the one given to
        // launch_asking, which opened the session under it.
        auto turn = start_turn(agent, "t1", "write it", sink, row.name);
        ASSERT_TRUE(sink.wait_for<PermissionRequestEvent>(1));
        if (row.answer)
            agent->environment.permissions->answer(
                sink.of_kind<PermissionRequestEvent>().front().request_id, *row.answer);
        auto output = finish(turn);
        ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome));
        // A chosen option gives an outcome "selected" with its id; without one the object holds
        // the outcome alone, with no optionId member.
        EXPECT_EQ(answer_received(),
            parse_json(row.chosen ? R"({"outcome":"selected","optionId":")" + *row.chosen + R"("})"
                                  : std::string(R"({"outcome":"cancelled"})")));
        auto const outcomes = sink.of_kind<PermissionOutcomeEvent>();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].decision, row.chosen.value_or("cancelled"));
        EXPECT_EQ(outcomes[0].reason, row.reason);
        agent->connection->close("next row");
    }
}

TEST_F(AgentPermissions, AWaitingRequestPausesTheIdleDeadline)
{
    auto agent = launch_asking();
    ASSERT_TRUE(agent);
    agent->idle_timeout = 300ms;
    // Nobody answers in this test. If the idle deadline kept running, the turn would fail after
    // 300 ms, long before the request's own time-out at 1500 ms could answer the agent and let the
    // turn complete.
    agent->environment.timings.permission_wait = 1500ms;
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "write it", sink);
    auto output = finish(turn);
    // The request waited five idle periods and timed out; the turn itself never went idle.
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome)) << std::get<TurnFailure>(output.outcome).error;
    EXPECT_EQ(answer_received(), parse_json(R"({"outcome":"selected","optionId":"no"})"));
}

// Runs five causes under two policies, ten turns in all. The allow rows are the telling ones: if a
// stopped request fell back to the policy, the agent would receive "yes" instead of "cancelled".
TEST_F(AgentPermissions, ARequestOfAStoppedTurnIsCancelledWhateverThePolicy)
{
    enum class Cause { Cancel, HardDeadline, AgentStop, LinkEnded, AskedAfterCancel };
    struct Row {
        char const* name;
        Cause cause;
        // A stopped agent's connection is closed: its answer cannot reach it.
        bool reaches_agent;
        // Null for the late request, which produces no outcome event, so there is no reason to
        // compare. Only the branch for the other causes reads it.
        char const* reason;
    };
    // The link row empties the registry but leaves the agent's connection open, so the agent still
    // receives an answer, and the reason is "no answer" because the turn itself was not stopped.
    Row const rows[] = {
        { "cancel", Cause::Cancel, true, "turn stopped" },
        { "hard deadline", Cause::HardDeadline, true, "turn stopped" },
        { "agent stop", Cause::AgentStop, false, "turn stopped" },
        { "link ended", Cause::LinkEnded, true, "no answer" },
        { "asked after the cancel", Cause::AskedAfterCancel, true, nullptr },
    };
    common::SystemClock clock;
    for (auto const policy : { AgentPermissionPolicy::Deny, AgentPermissionPolicy::Allow }) {
        for (auto const& row : rows) {
            // Policy and cause together make the name unique, so each of the ten runs has its own
            // conversation id and its own trace in a failure message.
            std::string const name = std::string(row.name) + " / " + std::string(permission_word(policy));
            SCOPED_TRACE(name);
            std::filesystem::remove(transcript());
            bool const asks_late = row.cause == Cause::AskedAfterCancel;
            auto agent = launch_asking(name, asks_late ? asking_after_cancel_scenario : asking_scenario);
            ASSERT_TRUE(agent);
            agent->launch.permission = policy;
            // Much longer than any of the causes needs, the two-second hard deadline included, so
            // the request ends through the cause under test and not through its time-out.
            agent->environment.timings.permission_wait = 60s;
            // Long enough for the agent to ask first even on a loaded machine.
            if (row.cause == Cause::HardDeadline)
                agent->hard_timeout = 2s;
            RecordingSink sink;
            auto turn = start_turn(agent, "t1", "write it", sink, name);
            // The late agent asks nothing until it is cancelled, so waiting for a request event
            // here would never succeed. Waiting for the prompt to arrive instead makes sure that
            // the cancel meets a running turn.
            if (asks_late) {
                ASSERT_TRUE(wait_for_lines("session/prompt"));
            } else {
                ASSERT_TRUE(sink.wait_for<PermissionRequestEvent>(1));
            }

            switch (row.cause) {
            case Cause::Cancel:
            case Cause::AskedAfterCancel:
                ASSERT_TRUE(request_turn_cancel(*turn.handle, *agent, clock));
                break;
            // Needs no action: hard_timeout was set before the turn started and ends it while the
            // request is waiting.
            case Cause::HardDeadline:
                break;
            case Cause::AgentStop:
                EXPECT_TRUE(run(stop_agent_process(
                    services, agent->id, agent, agent_process_environment(runtime.executor(), clock))));
                break;
            case Cause::LinkEnded:
                clear_pending_permissions(*agent->environment.permissions);
                break;
            }
            if (row.reaches_agent) {
                EXPECT_EQ(wait_for_answer(), parse_json(R"({"outcome":"cancelled"})"));
            }
            // The turn's own outcome is not checked, since it depends on the cause. What all
            // causes share is that no request stays behind in the registry.
            finish(turn);
            EXPECT_EQ(agent->environment.permissions->size(), 0u);
            if (asks_late) {
                // Never forwarded: neither the question nor an outcome reached the turn's sink.
                EXPECT_TRUE(sink.of_kind<PermissionRequestEvent>().empty());
                EXPECT_TRUE(sink.of_kind<PermissionOutcomeEvent>().empty());
            } else {
                // The waiting request may wake after its turn ended (an agent stop ends it first).
                ASSERT_TRUE(sink.wait_for<PermissionOutcomeEvent>(1));
                auto const outcomes = sink.of_kind<PermissionOutcomeEvent>();
                ASSERT_EQ(outcomes.size(), 1u);
                EXPECT_EQ(outcomes[0].decision, "cancelled");
                EXPECT_EQ(outcomes[0].reason, row.reason);
            }
            agent->connection->close("next row");
        }
    }
}

// A pool that requests waiting on a person would fill up: two threads for sixteen requests.
class AgentPermissionsOnASmallPool : public AgentPermissions {
protected:
    AgentPermissionsOnASmallPool()
        : AgentPermissions(
            common::async::RuntimeOptions { .worker_threads = 2, .blocking_threads = 2, .on_escaped_exception = {} })
    {
    }
};

// Sixteen waiting requests face a pool of two blocking threads. If a waiting request held a
// thread, two of them would fill the pool and the small job below could not start until someone
// answered.
TEST_F(AgentPermissionsOnASmallPool, WaitingRequestsHoldNoPoolThread)
{
    auto agent = launch_asking("conv", asking_many_scenario);
    ASSERT_TRUE(agent);
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "write it", sink);
    ASSERT_TRUE(sink.wait_for<PermissionRequestEvent>(16));

    auto trivial = [] { return 42; };
    auto running = common::async::spawn_blocking(runtime.blocking_executor(), std::move(trivial));
    // The bound only keeps a starved pool from hanging the suite.
    auto ran = common::async::block_on(runtime, common::async::with_timeout(60s, std::move(running)));
    // The result is wrapped in several layers, with the time-out's outside the job's own. Each is
    // checked before the next dereference, so a time-out or a failed job ends the test here.
    ASSERT_TRUE(ran && *ran && **ran);
    EXPECT_EQ(***ran, 42);
    // The job ran while every request was still waiting for its answer.
    EXPECT_EQ(agent->environment.permissions->size(), 16u);

    // Each request is answered under its own id. All sixteen calls must return true, which also
    // shows that the ids are distinct, as a repeated id would find nobody waiting the second time.
    for (auto const& request : sink.of_kind<PermissionRequestEvent>())
        EXPECT_TRUE(agent->environment.permissions->answer(request.request_id, "yes"));
    auto output = finish(turn);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome));
    auto const outcomes = sink.of_kind<PermissionOutcomeEvent>();
    ASSERT_EQ(outcomes.size(), 16u);
    for (auto const& outcome : outcomes)
        EXPECT_EQ(outcome.reason, "answered");
}

// Three conversations of one agent share one registry, so a single clear has to end requests that
// belong to different turns.
TEST_F(AgentPermissions, ClearingTheRegistryCancelsEveryWaitingRequest)
{
    write_scenario(asking_scenario);
    auto agent = launch();
    ASSERT_TRUE(agent);
    // The sinks are held by pointer because each turn is given a reference to its sink. Stored by
    // value, they would move when the vector grows and leave the running turns with dangling
    // references.
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    std::vector<StartedTurn> turns;
    for (std::string const conversation : { "a", "b", "c" }) {
        ASSERT_TRUE(ensure(agent, conversation, open_params()));
        sinks.push_back(std::make_unique<RecordingSink>());
        turns.push_back(start_turn(agent, "t-" + conversation, "write it", *sinks.back(), conversation));
    }
    // All three requests must be waiting before the registry is cleared. One that arrived after
    // the clear would not be cancelled by it and would keep its turn open.
    for (auto& sink : sinks)
        ASSERT_TRUE(sink->wait_for<PermissionRequestEvent>(1));
    EXPECT_EQ(agent->environment.permissions->size(), 3u);

    clear_pending_permissions(*agent->environment.permissions);
    // Clearing answers the requests without stopping the turns: each agent turn receives
    // "cancelled", goes on and completes normally, and the reason is "no answer" rather than "turn
    // stopped".
    for (std::size_t i = 0; i < turns.size(); ++i) {
        auto output = finish(turns[i]);
        ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome));
        auto const outcomes = sinks[i]->of_kind<PermissionOutcomeEvent>();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].decision, "cancelled");
        EXPECT_EQ(outcomes[0].reason, "no answer");
    }
    EXPECT_EQ(agent->environment.permissions->size(), 0u);
}

}
}
