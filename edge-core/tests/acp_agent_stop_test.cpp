/*
 * Runs the stop and clean-up of an agent process against a scripted process tree and a manual
 * clock, so that waits of seconds pass without real delay. Each fixture test builds an agent,
 * usually puts a retiring entry for it in the table, and runs the stop on the runtime. It then
 * compares three results: the returned flag, the outcome published on the agent, and what is left
 * in the table entry. The last test checks the generation tag on error texts and needs no fixture.
 */
#include "edge-core/acp/agent/agent_process_stop.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/time/clock_manual.h"
#include "platform/containment/process_tree_fake.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using namespace std::chrono_literals;
using platform::FakeProcessTree;
using platform::FakeProcessTreeScript;

// A fake tree, a ManualClock whose sleeps return at once, and a table entry for the agent.
class AgentStopTest : public ::testing::Test {
protected:
    // The agent owns the tree; `trees` keeps a plain pointer to it for later checks, in order of
    // creation. trees[0] is therefore valid only while the first agent still holds its process.
    std::shared_ptr<AcpAgent> make_agent(FakeProcessTreeScript script, std::uint64_t generation = 7)
    {
        auto agent = std::make_shared<AcpAgent>();
        agent->id = "agent";
        agent->generation = generation;
        auto tree = std::make_unique<FakeProcessTree>(clock, std::move(script));
        agent->process_id = tree->process_id();
        trees.push_back(tree.get());
        agent->process = std::move(tree);
        return agent;
    }

    // Overwrites whatever the "agent" slot held. The generation is passed separately from the
    // agent's own, so that a test can make the two differ.
    void add_entry(std::shared_ptr<AcpAgent> const& agent, std::uint64_t generation, RetireMark mark)
    {
        services.agents.entries["agent"]
            = AgentTableEntry { generation, RetiringProcess { mark, std::nullopt, agent } };
    }

    // The sleep moves the clock forward by the full duration, then posts to its executor. The post
    // gives other coroutines a turn, which a sleep that merely advanced the clock would not do.
    // The closure and the clock pointer refer to the fixture, which must outlive the environment.
    AgentProcessEnvironment environment()
    {
        AgentProcessEnvironment environment;
        environment.executor = runtime.executor();
        environment.clock = &clock;
        environment.sleep = [this](std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
            clock.advance(duration);
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        };
        return environment;
    }

    // A stop that yields no value at all fails the test here; the caller then sees false, the same
    // as for a stop that reported failure.
    bool stop(std::shared_ptr<AcpAgent> const& agent)
    {
        auto stopping = stop_agent_process(services, "agent", agent, environment());
        auto stopped = common::async::block_on(runtime, std::move(stopping));
        EXPECT_TRUE(stopped);
        return stopped.value_or(false);
    }

    // Reduces the outcome to one comparable text: "retired" for success, the error text itself for
    // a failure, and "nothing" for any other state.
    std::string published(AcpAgent const& agent)
    {
        auto const outcome = agent.exit_status.current();
        if (std::holds_alternative<CleanupRetired>(outcome))
            return "retired";
        if (auto const* text = std::get_if<std::string>(&outcome))
            return *text;
        return "nothing";
    }

    common::async::Runtime runtime;
    common::ManualClock clock;
    AgentServices services;
    std::vector<FakeProcessTree*> trees;
};

TEST_F(AgentStopTest, AnAgentThatExitsOnEndOfInputIsRetiredWithoutWaiting)
{
    auto agent = make_agent({});
    add_entry(agent, 7, RetireMark::RemoveEntry);
    auto const started = clock.steady_now();
    EXPECT_TRUE(stop(agent));
    // An unchanged clock proves that no sleep ran, since every sleep of this environment advances
    // it.
    EXPECT_EQ(clock.steady_now(), started);
    EXPECT_EQ(published(*agent), "retired");
    EXPECT_TRUE(services.agents.entries.empty());
    EXPECT_TRUE(trees[0]->is_reaped());
}

TEST_F(AgentStopTest, AnAgentWithoutAProcessIsRetiredAtOnce)
{
    auto agent = make_agent({ .has_process = false });
    add_entry(agent, 7, RetireMark::KeepEntry);
    EXPECT_TRUE(stop(agent));
    // The count is asserted before the lookup because operator[] would insert an empty entry,
    // whose unset `retiring` would let the next check pass wrongly.
    ASSERT_EQ(services.agents.entries.count("agent"), 1u);
    EXPECT_FALSE(services.agents.entries["agent"].retiring);
    EXPECT_EQ(trees[0]->terminate_calls(), 0);
}

TEST_F(AgentStopTest, AChildIgnoringTheEndOfItsInputIsTakenDownWithItsTree)
{
    // No table entry is added here, so this also shows that a stop works without one. The child
    // never reacts to the end of its input, which costs the 3 s of clock time checked below before
    // the tree is terminated.
    auto agent = make_agent({ .exits_on_input_end = false, .count_before_terminate = 3 });
    auto const started = clock.steady_now();
    EXPECT_TRUE(stop(agent));
    EXPECT_EQ(clock.steady_now() - started, 3s);
    EXPECT_EQ(trees[0]->terminate_calls(), 1);
    EXPECT_EQ(published(*agent), "retired");
}

TEST_F(AgentStopTest, ConcurrentStopsShareOneCleanup)
{
    auto agent = make_agent({ .exits_on_input_end = false });
    add_entry(agent, 7, RetireMark::KeepForRestart);
    // Both stops are started before either is joined. One terminate call with two successes means
    // that the second stop took over the first one's result and did not clean up again.
    auto first = common::async::spawn(runtime.executor(), stop_agent_process(services, "agent", agent, environment()));
    auto second = common::async::spawn(runtime.executor(), stop_agent_process(services, "agent", agent, environment()));
    EXPECT_EQ(first.blocking_join(), true);
    EXPECT_EQ(second.blocking_join(), true);
    EXPECT_EQ(trees[0]->terminate_calls(), 1);
    EXPECT_FALSE(services.agents.entries["agent"].retiring);
    // A stop after the clean-up finished reads the published outcome at once.
    EXPECT_TRUE(stop(agent));
    EXPECT_EQ(trees[0]->terminate_calls(), 1);
}

TEST_F(AgentStopTest, LiveProcessesPastTheLimitFailUnlessTheStopFindsThemGone)
{
    // 61 readings of 2 take the poll to its 3 s limit; the stop's own check then reads 0.
    std::vector<std::size_t> counts(61, 2);
    // The final 0 is what separates this case from the next: the clean-up itself runs out of time,
    // yet the stop's own check finds the tree empty and turns the result into success.
    counts.push_back(0);
    auto agent = make_agent({ .exits_on_input_end = false, .counts_after_terminate = counts });
    add_entry(agent, 7, RetireMark::KeepEntry);
    EXPECT_TRUE(stop(agent));
    EXPECT_EQ(published(*agent), "retired");
    EXPECT_FALSE(services.agents.entries["agent"].retiring);

    // Still there at the check: both texts, stored in the entry's slot.
    auto stubborn = make_agent({ .exits_on_input_end = false, .counts_after_terminate = { 2 } });
    // The mark asks for removal, but a failed stop leaves the entry in place to hold the failure.
    // The published outcome has the clean-up's text once; the entry joins it with the text of the
    // stop's own check, hence the repetition.
    add_entry(stubborn, 7, RetireMark::RemoveEntry);
    EXPECT_FALSE(stop(stubborn));
    EXPECT_EQ(published(*stubborn), "ACP cleanup job still has 2 live processes");
    ASSERT_EQ(services.agents.entries.count("agent"), 1u);
    EXPECT_EQ(services.agents.entries["agent"].retiring->failure,
        "ACP cleanup job still has 2 live processes; ACP cleanup job still has 2 live processes");
}

// The clean-up's own outcome for a failure at each of its steps (a stop may still find the tree
// gone afterwards and report success).
TEST_F(AgentStopTest, EveryFailurePointGivesItsText)
{
    struct Case {
        char const* operation;
        FakeProcessTreeScript script;
        char const* outcome;
    };
    // Terminating the tree is enough to end a `stubborn` child, so the kill step would not be
    // reached with it. The `unkillable` script survives the terminate call and makes the kill
    // necessary.
    FakeProcessTreeScript const stubborn { .exits_on_input_end = false };
    FakeProcessTreeScript const unkillable { .exits_on_input_end = false, .exits_on_terminate = false };
    Case const cases[] = {
        { "wait", stubborn, "ACP cleanup wait: boom" },
        { "terminate", stubborn, "ACP cleanup job: boom" },
        { "count", stubborn, "ACP cleanup job: boom" },
        { "try_wait", stubborn, "ACP cleanup wait: boom" },
        { "kill", unkillable, "ACP cleanup kill: boom" },
        { "reap", stubborn, "ACP cleanup reap: boom" },
    };
    // Steps share prefixes: "wait" and "try_wait" both report as wait, "terminate" and "count"
    // both as job. The trace with the operation name tells such rows apart when one fails.
    for (auto const& row : cases) {
        SCOPED_TRACE(row.operation);
        auto script = row.script;
        script.errors[row.operation] = "boom";
        auto agent = make_agent(script);
        auto cleanup = cleanup_agent_process("agent", agent, environment());
        // Asserts only that the task ran to its end; whether the clean-up succeeded is read from
        // the published outcome.
        ASSERT_TRUE(common::async::block_on(runtime, std::move(cleanup)));
        EXPECT_EQ(published(*agent), row.outcome);
    }
    // Both phases failing: the job's text, then the reap's.
    auto both = make_agent(
        { .exits_on_input_end = false, .exits_on_terminate = false, .counts_after_terminate = { 2 }, .reaps = false });
    EXPECT_FALSE(stop(both));
    // A stop checks the clean-up's failure once more; the tree still has live members.
    EXPECT_EQ(published(*both), "ACP cleanup job still has 2 live processes; ACP cleanup reap timed out");
}

// The agent is of generation 7 and the entry of generation 8, as when a newer process has taken
// the slot. The stop still succeeds, but the RemoveEntry mark must not be carried out and the
// entry must stay retiring.
TEST_F(AgentStopTest, OnlyTheEntryOfTheSameGenerationIsTouched)
{
    auto agent = make_agent({}, 7);
    add_entry(agent, 8, RetireMark::RemoveEntry);
    EXPECT_TRUE(stop(agent));
    ASSERT_EQ(services.agents.entries.count("agent"), 1u);
    EXPECT_TRUE(services.agents.entries["agent"].retiring);
}

TEST_F(AgentStopTest, ACleanupDroppedBeforeItsOutcomePublishesThatItStopped)
{
    auto agent = make_agent({});
    // Holding the process lock keeps the clean-up from finishing before the abort reaches it. The
    // lock is released only after the join, so the published text can come only from the dropped
    // task.
    auto held = agent->process_lock.try_lock();
    ASSERT_TRUE(held);
    auto cleanup = common::async::spawn(runtime.executor(), cleanup_agent_process("agent", agent, environment()));
    cleanup.abort();
    EXPECT_FALSE(cleanup.blocking_join());
    held->unlock();
    EXPECT_EQ(published(*agent), "ACP cleanup task stopped before completion");
}

// Only the agent's own tag at the end counts as already present. Adding it to its own result
// changes nothing, while a text tagged with generation 4 still gets the tag of generation 3 behind
// it.
TEST(AcpGenerationTest, TheGenerationTagIsAddedOnce)
{
    AcpAgent agent;
    agent.generation = 3;
    auto const once = acp_error_with_generation(agent, "acp_turn_interrupted: x");
    EXPECT_EQ(once, "acp_turn_interrupted: x [ACP generation 3]");
    EXPECT_EQ(acp_error_with_generation(agent, once), once);
    EXPECT_EQ(acp_error_with_generation(agent, "x [ACP generation 4]"), "x [ACP generation 4] [ACP generation 3]");
}

}
}
