/*
 * Shuts down an agent's process tree and records the result for everyone waiting on it. The first
 * stop closes the connection and starts a detached clean-up task, which runs job_phase and then
 * reap_phase and publishes one outcome on the agent's exit_status. Each stop waits on that
 * channel, looks at the tree again if a failure was reported, and then updates the agent's table
 * entry. The process lock is released before the table lock is taken.
 */
#include "edge-core/acp/agent/agent_process_stop.h"

#include "common/async/join_handle.h"
#include "common/async/sleep.h"

#include <fmt/format.h>

#include <optional>

namespace zarn::edge::acp {

namespace {

std::string live_processes_text(std::size_t count)
{
    return fmt::format("ACP cleanup job still has {} live processes", count);
}

std::string join_failures(std::string const& first, std::string const& second)
{
    return first + "; " + second;
}

// Publishes "stopped before completion" when the clean-up ends without an outcome (its task was
// dropped or failed); an outcome already published stays.
class CleanupPublisherGuard {
public:
    explicit CleanupPublisherGuard(std::shared_ptr<AcpAgent> agent)
        : agent_(std::move(agent))
    {
    }
    // A copy that ended early would publish the "stopped" text while the clean-up was still
    // running.
    CleanupPublisherGuard(CleanupPublisherGuard const&) = delete;
    CleanupPublisherGuard& operator=(CleanupPublisherGuard const&) = delete;
    ~CleanupPublisherGuard()
    {
        agent_->exit_status.publish_if_empty(std::string("ACP cleanup task stopped before completion"));
    }

private:
    std::shared_ptr<AcpAgent> agent_;
};

boost::asio::awaitable<std::optional<std::string>> job_phase(
    platform::ProcessTree& tree, AgentProcessEnvironment const& environment)
{
    auto const& timings = environment.timings;
    // Closing the input first gives the leader a chance to end by itself before the tree is
    // terminated.
    tree.close_input();
    auto exited = co_await tree.wait_for_exit(timings.exit_wait);
    if (!exited)
        co_return "ACP cleanup wait: " + exited.error();
    // Runs whether or not the leader has exited, since its child processes may still be alive.
    auto terminated = tree.terminate();
    if (!terminated)
        co_return "ACP cleanup job: " + terminated.error();
    // The result is ignored because the live count below decides whether the tree is gone.
    auto again = co_await tree.wait_for_exit(timings.terminate_wait);
    (void)again;
    // The drain time starts only now, so the two waits above do not use it up.
    auto const deadline = environment.clock->steady_now() + timings.drain_limit;
    for (;;) {
        // The count is read before the deadline is checked, so a tree that empties during the last
        // sleep still counts as gone. With a limit of 3000 ms and a poll of 50 ms that makes at
        // most 61 looks.
        auto count = tree.active_processes();
        if (!count)
            co_return "ACP cleanup job: " + count.error();
        if (*count == 0)
            co_return std::nullopt;
        if (environment.clock->steady_now() >= deadline)
            co_return live_processes_text(*count);
        co_await environment.sleep(timings.drain_poll);
    }
}

boost::asio::awaitable<std::optional<std::string>> reap_phase(
    platform::ProcessTree& tree, AgentProcessEnvironment const& environment)
{
    auto exited = tree.has_exited();
    if (!exited)
        co_return "ACP cleanup wait: " + exited.error();
    // A reaped leader is not killed, because its process id may already belong to another process.
    if (!*exited && !tree.is_reaped()) {
        auto killed = tree.kill_leader();
        if (!killed) {
            // A leader that exited meanwhile makes the failed kill moot.
            auto now_exited = tree.has_exited();
            // If this second look fails as well, the kill's error is the one reported.
            if (!now_exited || !*now_exited)
                co_return "ACP cleanup kill: " + killed.error();
        }
    }
    auto reaped = co_await tree.reap(environment.timings.reap_wait);
    if (!reaped)
        co_return "ACP cleanup reap: " + reaped.error();
    // An error means that the reap itself failed; false means that the time ran out first.
    if (!*reaped)
        co_return std::string("ACP cleanup reap timed out");
    co_return std::nullopt;
}

// A stop's own look at a tree whose clean-up reported a failure: gone after all, or why not.
std::optional<std::string> check_failure(AcpAgent& agent)
{
    // Without a process there is nothing left to be alive, so the reported failure is dropped.
    if (!agent.process)
        return std::nullopt;
    auto exited = agent.process->has_exited();
    if (!exited)
        return "ACP cleanup wait: " + exited.error();
    auto count = agent.process->active_processes();
    if (!count)
        return "ACP cleanup job: " + count.error();
    if (*count != 0)
        return live_processes_text(*count);
    // A live count of zero is not enough: the leader must also be seen to have exited.
    if (!*exited)
        return std::string("ACP cleanup child has not exited");
    return std::nullopt;
}

}

// Only the clock's address is kept, so the clock must outlive the environment and each copy of it,
// including the one held by a running clean-up task.
AgentProcessEnvironment agent_process_environment(common::async::Executor executor, common::Clock const& clock)
{
    AgentProcessEnvironment environment;
    environment.executor = std::move(executor);
    environment.clock = &clock;
    environment.sleep = [](std::chrono::milliseconds duration) { return common::async::sleep_for(duration); };
    return environment;
}

boost::asio::awaitable<void> cleanup_agent_process(
    std::string agent_id, std::shared_ptr<AcpAgent> agent, AgentProcessEnvironment environment)
{
    (void)agent_id;
    // Created before the first await, so a task dropped while waiting for the process lock still
    // publishes an outcome and the waiting stops wake up.
    CleanupPublisherGuard publisher(agent);
    auto process_guard = co_await agent->process_lock.lock();
    // Stays "retired" when the agent has no process, as there is nothing to clean up.
    CleanupOutcome outcome = CleanupRetired {};
    if (agent->process_id && agent->process) {
        auto job_failure = co_await job_phase(*agent->process, environment);
        // Runs even after job_phase failed, so the leader is still killed and reaped when the rest
        // of the tree could not be drained.
        auto reap_failure = co_await reap_phase(*agent->process, environment);
        if (job_failure && reap_failure)
            outcome = join_failures(*job_failure, *reap_failure);
        else if (job_failure)
            outcome = *job_failure;
        else if (reap_failure)
            outcome = *reap_failure;
    }
    // Published with the process lock still held, so a stop that wakes up on a failure makes its
    // own check only after the clean-up has let go of the tree.
    agent->exit_status.publish(std::move(outcome));
    process_guard.unlock();
}

boost::asio::awaitable<bool> stop_agent_process(
    AgentServices& services, std::string agent_id, std::shared_ptr<AcpAgent> agent, AgentProcessEnvironment environment)
{
    // exchange returns the previous value, so only one caller sees false and starts the clean-up.
    // The flag is not reset here: a stop after a failed clean-up starts no second one, but reads
    // the old outcome and checks the tree again.
    if (!agent->is_cleanup_started.exchange(true)) {
        if (agent->connection) {
            agent->connection->close(acp_process_ended);
            agent->connection->abort_task();
        }
        // The task gets its own copies and is detached, so it carries on if this stop is dropped.
        auto cleanup = cleanup_agent_process(agent_id, agent, environment);
        common::async::spawn(environment.executor, std::move(cleanup)).detach();
    }

    auto receiver = agent->exit_status.subscribe();
    std::optional<std::string> failure;
    for (;;) {
        // The current value is read before waiting for a change, so an outcome published before
        // the subscription is not missed.
        auto const value = receiver.borrow();
        if (std::holds_alternative<CleanupRetired>(value))
            break;
        if (auto const* text = std::get_if<std::string>(&value)) {
            failure = *text;
            break;
        }
        auto changed = co_await receiver.changed();
        if (!changed) {
            failure = std::string("ACP process cleanup task disappeared");
            break;
        }
    }

    // When the channel closed without an outcome, the tree is not checked again and the failure
    // stands.
    if (failure && *failure != "ACP process cleanup task disappeared") {
        auto process_guard = co_await agent->process_lock.lock();
        // Another stop may have checked the tree and published success while this one waited for
        // the lock.
        if (std::holds_alternative<CleanupRetired>(agent->exit_status.current())) {
            failure.reset();
        } else if (auto check = check_failure(*agent)) {
            failure = join_failures(*failure, *check);
        } else {
            failure.reset();
            // Replaces the old failure, so later stops succeed without checking again.
            agent->exit_status.publish(CleanupRetired {});
        }
        process_guard.unlock();
    }

    auto table_guard = co_await services.agents.lock.lock();
    auto entry = services.agents.entries.find(agent_id);
    // The id may have been given to a newer agent meanwhile: a stop for generation 4 that finds
    // generation 5 leaves the entry alone.
    if (entry != services.agents.entries.end() && entry->second.generation == agent->generation) {
        auto& slot = entry->second.retiring;
        if (!failure) {
            if (slot) {
                // The mark is read before the reset destroys it. The slot is a reference into the
                // entry, so it must not be used after the erase.
                bool const removes = slot->mark == RetireMark::RemoveEntry;
                slot.reset();
                if (removes)
                    services.agents.entries.erase(entry);
            }
        } else if (slot) {
            // The slot stays in place with the failure text, so the entry still shows an agent
            // that is not known to be gone.
            slot->failure = *failure;
        }
    }
    // Depends on the process tree alone; a missing or newer table entry does not make the stop
    // fail.
    co_return !failure;
}

std::string acp_error_with_generation(AcpAgent const& agent, std::string_view text)
{
    std::string const tag = fmt::format(" [ACP generation {}]", agent.generation);
    // Tagging twice is harmless for the same agent: for generation 7, "x [ACP generation 7]" comes
    // back unchanged, but a text tagged for generation 6 gets a second tag.
    if (text.ends_with(tag))
        return std::string(text);
    return std::string(text) + tag;
}

}
