// Turns driven against the scenario agent on the ACP SDK: streamed text, the journal's record of the
// outcome, deadlines in milliseconds, cancellation with its grace, an agent that dies mid-prompt,
// and a turn task that never records.
#include "edge-core/acp/agent/turn_driver.h"

#include "edge-core/tests/acp_session_host.h"

#include "common/async/join_handle.h"
#include "common/json/json_writer.h"
#include "common/time/clock_system.h"
#include "edge-core/acp/record/session_usage.h"
#include "edge-core/acp/usage/native_usage_scan.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fmt/format.h>
#include <signal.h>

#include <atomic>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// Adds two helpers to the session host: one brings an agent up to an open session, the other folds
// a turn's outcome into a single string that can be compared.
class AgentTurns : public AgentSessionHost {
protected:
    // The scenario is written before the launch so that it is in place when the agent starts. A
    // null result means the launch failed, so callers check it first. A failed session opening is
    // only recorded as a test failure and the agent is still returned, because ASSERT macros
    // cannot be used in a function that returns a value.
    std::shared_ptr<AcpAgent> launch_with_session(std::string const& scenario, std::string const& conversation = "conv")
    {
        write_scenario(scenario);
        auto agent = launch();
        if (!agent)
            return nullptr;
        auto params = open_params();
        params.instructions = "Answer briefly.";
        auto opened = ensure(agent, conversation, params);
        EXPECT_TRUE(opened) << opened.error();
        return agent;
    }

    // A failure gives its error text and a completion gives "completed with" and the stop reason,
    // such as "completed with end_turn". Tables can then hold either kind of outcome as plain
    // text, and a mismatch prints what really happened.
    static std::string failure_of(TurnOutput const& output)
    {
        if (auto const* failure = std::get_if<TurnFailure>(&output.outcome))
            return failure->error;
        return "completed with " + std::get<TurnCompleted>(output.outcome).stop_reason;
    }
};

TEST_F(AgentTurns, ATurnStreamsItsTextIntoTheSinkAndTheJournalWithItsSessionUsage)
{
    auto agent = launch_with_session(R"({"session/new": {"result": {"sessionId": "s-usage", "configOptions": [
        {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "fast-model", "options": []}
    ]}}, "session/prompt": {
        "updates": [
            {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Hello"}},
            {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Read", "status": "pending"},
            {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ", world"}}
        ],
        "result": {"stopReason": "end_turn", "usage": {"totalTokens": 30, "inputTokens": 20, "outputTokens": 10}}
    }})");
    ASSERT_TRUE(agent);
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "Say hello", sink);
    auto output = finish(turn);

    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome)) << failure_of(output);
    auto const& completed = std::get<TurnCompleted>(output.outcome);
    EXPECT_EQ(completed.stop_reason, "end_turn");
    EXPECT_FALSE(completed.session_id.empty());
    ASSERT_TRUE(completed.usage);
    EXPECT_EQ((*completed.usage)["totalTokens"], Value(30));

    auto const updates = sink.of_kind<SessionUpdateEvent>();
    // Two text chunks and one tool call make three updates, in the order they were sent.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[1].update["sessionUpdate"], Value("tool_call"));
    ASSERT_TRUE(output.status);
    EXPECT_EQ((*output.status)["state"], Value("finished"));
    // The captured text joins the message chunks only: "Hello" and ", world" meet without a gap
    // although a tool call came between them.
    EXPECT_EQ((*output.status)["text"], Value("Hello, world"));

    // The session usage: the identity of the native session with the model of its options, as the
    // agent's record of the session holds it, recorded in the journal and reported in the status.
    ASSERT_TRUE(completed.session_usage);
    auto const& usage = *completed.session_usage;
    EXPECT_EQ(completed.session_id, "s-usage");
    EXPECT_EQ(usage.session_id, "s-usage");
    // The epoch is generated, so only its length is fixed here. The checks below compare its value
    // with the status and with the following turn.
    EXPECT_EQ(usage.session_epoch.size(), 32u);
    EXPECT_EQ(usage.model, "fast-model");
    EXPECT_EQ(usage.adapter_info, "zarn-scenario-agent 1.0.0");
    {
        // The session records are read under the agent's lock, and the block releases it again
        // before the next turn starts.
        std::lock_guard lock(agent->lock);
        EXPECT_EQ(agent->session_records.at("s-usage").identity, usage);
    }
    auto const members = parse_json(
        R"({"usage_protocol":1,"session_id":"s-usage","model":"fast-model","adapter_info":"zarn-scenario-agent 1.0.0"})");
    // Checked member by member because the status holds more than these five, among them the state
    // and the text.
    for (auto const& [name, value] : members.items()) {
        SCOPED_TRACE(name);
        EXPECT_EQ((*output.status)[name], value);
    }
    EXPECT_EQ((*output.status)["session_epoch"], Value(usage.session_epoch));
    auto const entry = entry_json(turn.result_id);
    // The journal keeps the session identity once, under session, which is why the terminal record
    // carries no session_id of its own.
    EXPECT_EQ(entry["session"], session_usage_to_json(usage));
    EXPECT_EQ(entry["terminal"]["stop_reason"], Value("end_turn"));
    EXPECT_FALSE(entry["terminal"].contains("session_id"));

    // The next turn of the conversation uses the same session: no second "session/new", the same
    // opening of it.
    auto next = start_turn(agent, "t2", "Again", sink);
    auto again = finish(next);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(again.outcome)) << failure_of(again);
    ASSERT_TRUE(std::get<TurnCompleted>(again.outcome).session_usage);
    // An equal epoch shows that the second turn ran in the same opening of the session, not merely
    // under the same session id.
    EXPECT_EQ(std::get<TurnCompleted>(again.outcome).session_usage->session_epoch, usage.session_epoch);

    // One session for the conversation; the briefing went out with the first prompt only.
    EXPECT_EQ(raw_lines("session/new").size(), 1u);
    auto const prompts = raw_lines("session/prompt");
    ASSERT_EQ(prompts.size(), 2u);
    // The briefing is put in front of the user's text within the same block, divided by a rule.
    // The second prompt is the bare text, so the instructions are not repeated.
    EXPECT_EQ(parse_json(prompts[0])["params"]["prompt"][0]["text"],
        Value("[Instructions from your owner]\nAnswer briefly.\n\n---\n\nSay hello"));
    EXPECT_EQ(parse_json(prompts[1])["params"]["prompt"][0]["text"], Value("Again"));
    EXPECT_FALSE(agent->sessions.entries.at("conv")->current().index() == 0);
    // Finished turns must leave the agent's list of running turns, or it would grow with each
    // prompt.
    EXPECT_TRUE(agent->turns->turns.empty());
}

TEST_F(AgentTurns, TheCapturedTextKeepsTheNewest64KiB)
{
    // 700 chunks of 100 bytes: 70,000 bytes streamed, the first 4,464 cut.
    auto agent = launch_with_session(
        R"({"session/prompt": {"stream": {"count": 700, "text": ")" + std::string(99, 'x') + R"(y"}}})");
    ASSERT_TRUE(agent);
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "stream", sink);
    auto output = finish(turn);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome)) << failure_of(output);
    // The limit applies to the text kept for the status, not to the stream: the sink still
    // receives all 700 chunks.
    EXPECT_EQ(sink.of_kind<SessionUpdateEvent>().size(), 700u);
    ASSERT_TRUE(output.status);
    // The cut counts bytes, not chunks. The 4,464 bytes dropped are 44 whole chunks and 64 bytes
    // of the next one.
    EXPECT_EQ((*output.status)["text"].get<std::string>().size(), 65'536u);
    EXPECT_EQ((*output.status)["text_truncated"], Value(true));
}

// One case for the deadline test. The outcome is written in the form failure_of returns, so a row
// can expect a timeout or a normal end.
struct DeadlineRow {
    char const* name;
    char const* prompt_step;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds hard;
    std::string outcome;
};

TEST_F(AgentTurns, DeadlinesFireOnlyOnARealSilence)
{
    // Each row sets the deadline it does not test to 30 seconds, so only one can fire. The
    // streaming row sends 12 chunks 150 ms apart, about 1.8 seconds in all, which is three times
    // its idle deadline of 600 ms. The last row would stream for about 10 seconds and is stopped
    // at 700 ms.
    DeadlineRow const rows[] = {
        // Silent: the idle deadline cancels the turn; the agent acknowledges the cancel in time.
        { "silent agent", R"({"hang": true})", 400ms, 30s, "session/prompt idle timeout [ACP generation 1]" },
        // Streaming keeps the turn alive well past the idle deadline.
        { "streaming agent",
            R"({"stream": {"count": 12, "text": "tick"}, "update_delay_ms": 150, "result": {"stopReason": "end_turn"}})",
            600ms, 30s, "completed with end_turn" },
        // The hard deadline holds whatever the activity.
        { "hard deadline", R"({"stream": {"count": 100, "text": "tick"}, "update_delay_ms": 100})", 30s, 700ms,
            "session/prompt hard timeout [ACP generation 1]" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row launches its own agent and uses the row's name as the conversation, so no row
        // continues another's session.
        auto agent = launch_with_session(std::string(R"({"session/prompt": )") + row.prompt_step + "}", row.name);
        ASSERT_TRUE(agent);
        // The deadlines are set after the session is open and before the turn starts, so they
        // govern the prompt alone.
        agent->idle_timeout = row.idle;
        agent->hard_timeout = row.hard;
        // The long grace leaves time for the cancel to be acknowledged. The failure text then
        // names just the timeout; an unacknowledged cancel would add that the agent was stopped.
        agent->cancel_grace = 10s;
        RecordingSink sink;
        auto turn = start_turn(agent, "t1", "go", sink, row.name);
        auto output = finish(turn);
        EXPECT_EQ(failure_of(output), row.outcome);
        // Ends this row's agent before the next scenario is written and launched.
        agent->connection->close("next row");
    }
}

TEST_F(AgentTurns, ACancelAcknowledgedWithinTheGraceEndsCancelled)
{
    auto agent = launch_with_session(R"({"session/prompt": {"hang": true}})");
    ASSERT_TRUE(agent);
    agent->cancel_grace = 10s;
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "go", sink);
    // The prompt must have reached the agent before the cancel is requested. Otherwise the turn
    // would end without sending anything, which is the case the next test covers.
    ASSERT_TRUE(wait_for_lines("session/prompt"));
    // As the cloud's cancel does it: under the turn lists.
    {
        std::lock_guard lists(agent->turns->mutex);
        ASSERT_TRUE(request_turn_cancel(*turn.handle, *agent, *agent->environment.clock));
    }
    auto output = finish(turn);
    // A requested cancel ends as a completion with stop reason "cancelled", while a deadline that
    // cancels the turn ends as a failure.
    EXPECT_EQ(failure_of(output), "completed with cancelled");
    EXPECT_EQ(raw_lines("session/cancel").size(), 1u);
    // The agent answered within its grace, so its connection stays open for further turns.
    EXPECT_FALSE(agent->connection->is_closed());
}

TEST_F(AgentTurns, AStopBeforeThePromptWentOutSendsNothing)
{
    auto agent = launch_with_session(R"({"session/load": {"hang": true}})");
    ASSERT_TRUE(agent);
    RecordingSink sink;
    // The conversation's opening lock is held elsewhere, so the turn waits for it.
    auto const session = std::get<std::shared_ptr<OpenedSession>>(agent->sessions.entries.at("conv")->current());
    // The guard lives until the end of the test, so the turn never gets this lock. That finish
    // returns at all shows that a cancel ends the wait itself.
    auto held = session->opening_lock->try_lock();
    ASSERT_TRUE(held);
    auto turn = start_turn(agent, "t1", "go", sink);
    // Gives the turn time to reach the lock, so that the cancel meets a waiting turn.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(request_turn_cancel(*turn.handle, *agent, *agent->environment.clock));
    auto output = finish(turn);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome)) << failure_of(output);
    EXPECT_EQ(std::get<TurnCompleted>(output.outcome).stop_reason, "cancelled");
    // Although nothing was sent, the outcome still names the session that had been opened for the
    // conversation.
    EXPECT_EQ(std::get<TurnCompleted>(output.outcome).session_id, session->id);
    EXPECT_TRUE(raw_lines("session/prompt").empty());
}

TEST_F(AgentTurns, AnAgentKilledMidPromptInterruptsTheTurn)
{
    auto agent = launch_with_session(R"({"session/prompt": {"hang": true}})");
    ASSERT_TRUE(agent);
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "go", sink);
    // The kill has to land while the prompt is running, so the test first waits until the agent
    // has received it.
    ASSERT_TRUE(wait_for_lines("session/prompt"));
    // SIGKILL cannot be caught, so the agent has no chance to answer the prompt or to close its
    // session.
    ASSERT_EQ(::kill(*agent->process_id, SIGKILL), 0);
    auto output = finish(turn);
    auto const text = failure_of(output);
    // Only the two ends of the text are compared; whatever stands between them about the process's
    // end is left open.
    EXPECT_TRUE(text.starts_with("acp_turn_interrupted: the ACP agent process ended")) << text;
    EXPECT_TRUE(text.ends_with(" [ACP generation 1]")) << text;
    ASSERT_TRUE(output.status);
    EXPECT_EQ((*output.status)["interrupted"], Value(true));
}

// Wall time that fails from its second reading on: the first is the prompt's dispatch, the second
// the turn's end, so the turn task throws once the agent has answered.
class WallClockFailingAfterDispatch final : public common::Clock {
public:
    // fetch_add returns the count before the increment, so the first call sees 0 and passes, and
    // the second sees 1 and throws.
    std::int64_t now_unix_ms() const override
    {
        if (readings_.fetch_add(1) >= 1)
            throw std::runtime_error("wall clock unavailable");
        return system_.now_unix_ms();
    }
    // Steady time keeps working, so deadlines and waits behave as usual and only wall time fails.
    std::chrono::steady_clock::time_point steady_now() const override { return system_.steady_now(); }

private:
    // Atomic because readings may come from different threads, and mutable because the clock's
    // methods are const.
    mutable std::atomic<int> readings_ { 0 };
    common::SystemClock system_;
};

TEST_F(AgentTurns, ATurnTaskThatEndsWithoutRecordingLeavesAnUncertainTurn)
{
    // The list gives each prompt its own step: the first hangs so that it can be aborted, the
    // second is answered so that the failure comes after the answer.
    auto agent = launch_with_session(R"({"session/prompt": [{"hang": true}, {"result": {"stopReason": "end_turn"}}]})");
    ASSERT_TRUE(agent);
    // The second conversation is opened now, while the agent still has a working clock. The first
    // one will not take another turn after the abort.
    ASSERT_TRUE(ensure(agent, "conv-2", open_params()));
    std::string const uncertain = "acp_turn_uncertain: execution owner stopped before recording its outcome";
    RecordingSink sink;

    // Aborted while its prompt runs.
    auto aborted = start_turn(agent, "t1", "go", sink);
    ASSERT_TRUE(wait_for_lines("session/prompt"));
    // Aborting stops the turn task itself, unlike request_turn_cancel, which lets the task carry
    // on and record a cancelled outcome.
    aborted.task.abort();
    auto cancelled = aborted.task.blocking_join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled());
    // The aborted task recorded nothing, yet the journal entry has a terminal record once the join
    // returns: the turn is closed as uncertain rather than left running.
    auto const entry = entry_json(aborted.result_id);
    ASSERT_TRUE(entry.is_object()) << common::json::write(state_json());
    EXPECT_EQ(entry["terminal"]["error_reason"], Value(uncertain));

    // The conversation is now interrupted: more work needs an explicit continuation.
    try {
        // Admission is refused with an exception, so reaching the line after this call is itself a
        // failure.
        start_turn(agent, "t2", "more", sink);
        ADD_FAILURE() << "a turn was admitted on an interrupted conversation";
    } catch (std::exception const& refused) {
        EXPECT_NE(std::string(refused.what()).find("acp_resume_required:"), std::string::npos) << refused.what();
    }
    // Still one prompt: the refused turn never got as far as the agent.
    EXPECT_EQ(raw_lines("session/prompt").size(), 1u);

    // Panicked after the agent answered.
    agent->environment.clock = std::make_shared<WallClockFailingAfterDispatch>();
    auto panicking = start_turn(agent, "t3", "go", sink, "conv-2");
    auto panicked = panicking.task.blocking_join();
    ASSERT_FALSE(panicked);
    // The exception's message survives in the task error, and the panic stays distinct from the
    // cancellation seen above.
    EXPECT_EQ(panicked.error(), common::TaskError::panicked("wall clock unavailable"));
    // The second prompt did go out, which places the failure after the dispatch. The turn is then
    // marked uncertain just like the aborted one.
    EXPECT_EQ(raw_lines("session/prompt").size(), 2u);
    EXPECT_EQ(entry_json(panicking.result_id)["terminal"]["error_reason"], Value(uncertain));
}

TEST_F(AgentTurns, ATurnWithoutAConversationClosesItsSessionAfterwards)
{
    write_scenario(R"({})");
    auto agent = launch();
    ASSERT_TRUE(agent);
    RecordingSink sink;
    // Passing std::nullopt starts the turn without a conversation, so it gets a session of its own
    // that no later turn can continue.
    auto turn = start_turn(agent, "r1", "one-off", sink, std::nullopt);
    auto output = finish(turn);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome)) << failure_of(output);
    // The turn can finish before the close request has reached the agent, so the test waits for
    // the line before counting it.
    ASSERT_TRUE(wait_for_lines("session/close"));
    EXPECT_EQ(raw_lines("session/close").size(), 1u);
    // No context stays in the journal's state, since there is no conversation to go back to.
    EXPECT_TRUE(state_json()["contexts"].empty());
}

TEST_F(AgentTurns, AnIgnoredCancelRetiresTheAgentWithARestartPlan)
{
    auto agent = launch_with_session(R"({"session/prompt": {"hang": true, "ignore_cancel": true}})");
    ASSERT_TRUE(agent);
    // The two times add up: the idle deadline cancels the turn after 300 ms, and the agent then
    // has another 400 ms to acknowledge. As it ignores the cancel, it is stopped after roughly 700
    // ms.
    agent->idle_timeout = 300ms;
    agent->cancel_grace = 400ms;
    // The process number is copied before the turn so that it is still at hand once the agent has
    // been retired.
    int const pid = *agent->process_id;
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "go", sink);
    auto output = finish(turn);
    // The same sentence appears in the turn's failure and in the agent's status, each with its own
    // additions.
    std::string const stale = "session/prompt idle timeout; cancellation not acknowledged, ACP agent stopped";
    EXPECT_EQ(failure_of(output), "acp_turn_interrupted: " + stale + " [ACP generation 1]");
    EXPECT_EQ(raw_lines("session/cancel").size(), 1u);
    EXPECT_TRUE(agent->connection->is_closed());
    EXPECT_TRUE(process_is_gone(pid));

    auto const& entry = services.agents.entries.at("scenario");
    ASSERT_TRUE(entry.status_text);
    // The status tells the reader both why the agent stopped and what follows: a restart, counted
    // as failure 1 of 5.
    EXPECT_EQ(*entry.status_text, stale + " [ACP generation 1]; restart scheduled after failure 1/5");
    ASSERT_TRUE(entry.restart_plan);
    EXPECT_EQ(entry.restart_plan->restart_attempt, 1u);
    // A lookup during the wait for the restart fails with the status text, so a caller is told the
    // reason and not just that no agent was found.
    auto found = run(find_running_agent(services, "scenario"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), *entry.status_text);
}

TEST_F(AgentTurns, UsageTheAgentDoesNotReportComesFromTheNativeUsageScan)
{
    // The first answer carries usage that is not an object and the second carries none. Both lead
    // to the scan, and neither makes the turn fail.
    auto agent = launch_with_session(R"({"session/prompt": [
        {"result": {"stopReason": "end_turn", "usage": "unreadable"}},
        {"result": {"stopReason": "end_turn"}}
    ]})");
    ASSERT_TRUE(agent);
    agent->native_usage_source = NativeUsageSource { .provider = AuthProvider::Claude, .folder = "/logs" };
    std::vector<NativeUsageScanRequest> scans;
    std::mutex scans_mutex;
    // Keeps each request and returns usage for the first scan only, so the second turn exercises a
    // scan that finds nothing.
    agent->environment.native_usage_scan = [&](NativeUsageScanRequest const& request) -> std::optional<Value> {
        // The lock covers a scan that runs on a thread other than the test's; the checks below
        // take it as well.
        std::lock_guard lock(scans_mutex);
        scans.push_back(request);
        if (scans.size() == 1)
            return parse_json(R"({"totalTokens":7,"inputTokens":5,"outputTokens":2})");
        return std::nullopt;
    };
    RecordingSink sink;
    auto first = start_turn(agent, "t1", "one", sink);
    auto output = finish(first);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome)) << failure_of(output);
    EXPECT_EQ(std::get<TurnCompleted>(output.outcome).usage,
        parse_json(R"({"totalTokens":7,"inputTokens":5,"outputTokens":2})"));
    {
        std::lock_guard lock(scans_mutex);
        // Exactly one scan per turn. It is given the folder from the agent's usage source, the
        // session of the turn, and a time window that must not run backwards.
        ASSERT_EQ(scans.size(), 1u);
        EXPECT_EQ(scans[0].folder, "/logs");
        EXPECT_EQ(scans[0].session_id, std::get<TurnCompleted>(output.outcome).session_id);
        EXPECT_LE(scans[0].window_start_ms, scans[0].window_end_ms);
    }

    // A scan that finds nothing leaves the turn without usage.
    auto second = start_turn(agent, "t2", "two", sink);
    auto without = finish(second);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(without.outcome)) << failure_of(without);
    EXPECT_FALSE(std::get<TurnCompleted>(without.outcome).usage);
}

TEST_F(AgentTurns, TheNativeUsageScanReadsTheAgentsOwnSessionLog)
{
    // Puts the real file scan in place of a stub. It is set on the services before the launch,
    // where the neighbouring tests replace the function on the agent that is already running.
    services.native_usage_scan = [](NativeUsageScanRequest const& request) { return scan_native_usage_files(request); };
    // The session id is fixed so that the log can be written under the matching name. The delay of
    // 2500 ms keeps the turn open past the log's timestamps, which lie 1000 and 1100 ms after the
    // moment taken below.
    auto agent = launch_with_session(R"({"session/new": {"result": {"sessionId": "s-native"}},
        "session/prompt": {"delay_ms": 2500, "result": {"stopReason": "end_turn"}}})");
    ASSERT_TRUE(agent);
    // The agent's CLI wrote its log: one message and the turn's end, timed inside the turn.
    auto const home = data() / "claude-home";
    auto const before_ms = common::SystemClock().now_unix_ms();
    // Formats a UTC time with milliseconds. gmtime_r counts years from 1900 and months from 0,
    // hence the two additions; the milliseconds come from the remainder, as std::time_t here holds
    // whole seconds.
    auto const stamp = [&](int offset_ms) {
        auto const instant_ms = before_ms + offset_ms;
        std::time_t const seconds = instant_ms / 1000;
        std::tm parts {};
        ::gmtime_r(&seconds, &parts);
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
            parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, instant_ms % 1000);
    };
    // An output stream does not create missing folders, so they must exist before the log is
    // opened.
    std::filesystem::create_directories(home / "projects" / "p");
    // Doubled braces are fmt's way of writing single ones. The temporary stream closes at the end
    // of the statement, so the whole log is on disk before the turn begins.
    std::ofstream(home / "projects" / "p" / "s-native.jsonl") << fmt::format(
        R"({{"type":"assistant","sessionId":"s-native","cwd":"{}","timestamp":"{}","message":)"
        R"({{"id":"m1","usage":{{"input_tokens":11,"output_tokens":4,"cache_creation_input_tokens":2}}}}}})"
        "\n"
        R"({{"type":"system","subtype":"turn_duration","sessionId":"s-native","cwd":"{}","timestamp":"{}",)"
        R"("durationMs":5}})"
        "\n",
        project().string(), stamp(1000), project().string(), stamp(1100));
    agent->native_usage_source = NativeUsageSource { .provider = AuthProvider::Claude, .folder = home };

    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "one", sink);
    auto output = finish(turn);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome)) << failure_of(output);
    // The total is 11 + 4 + 2 = 17, so tokens written to the cache count towards it. The log has
    // no figure for cache reads, and the result gives 0.
    EXPECT_EQ(std::get<TurnCompleted>(output.outcome).usage,
        parse_json(
            R"({"inputTokens":11,"outputTokens":4,"totalTokens":17,"cachedReadTokens":0,"cachedWriteTokens":2})"));
}

TEST_F(AgentTurns, WithFourScansRunningTheNextTurnGetsNoNativeUsageAtOnce)
{
    auto agent = launch_with_session(R"({"session/prompt": {"result": {"stopReason": "end_turn"}}})");
    ASSERT_TRUE(agent);
    agent->native_usage_source = NativeUsageSource { .provider = AuthProvider::Claude, .folder = data() };
    std::atomic<int> scans { 0 };
    // This scan would always report usage, so a turn without any can only mean that it was not
    // called.
    agent->environment.native_usage_scan = [&scans](NativeUsageScanRequest const&) -> std::optional<Value> {
        ++scans;
        return parse_json(R"({"totalTokens":1})");
    };
    ASSERT_TRUE(agent->environment.native_usage_limit);
    // Takes all four places and keeps them until the test ends, as if four scans were still
    // running.
    auto running = agent->environment.native_usage_limit->try_acquire(4);
    ASSERT_TRUE(running);

    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "one", sink);
    auto output = finish(turn);
    ASSERT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome)) << failure_of(output);
    // The turn completes normally without usage instead of waiting for a place, which would never
    // come free here.
    EXPECT_FALSE(std::get<TurnCompleted>(output.outcome).usage);
    // The scan was skipped altogether, not run with its result thrown away.
    EXPECT_EQ(scans.load(), 0);
}

}
}
