// Retiring a running agent's process tree.
//
// stop_agent_process ends the agent's connection, makes sure exactly one clean-up task runs for the
// agent (the first stop spawns it), waits for its outcome, checks a reported failure once more
// itself, and updates the agent's entry in the table of running agents (only the entry of this
// agent's generation). Several stops of one agent may run at once; they share one clean-up.
//
// cleanup_agent_process, holding the agent's process lock throughout: closes the leader's input
// and waits for it up to 3 s, terminates the tree, waits up to 3 s again, polls the live count
// every 50 ms for up to 3 s, then kills the leader if it still runs and reaps it within 3 s. The
// leader stays unreaped until that last step, so terminating the tree can never hit a stranger
// that got the group id; a leader whose reap timed out is handed to the blocking pool by its tree.
//
// Failure texts (joined "{job}; {reap}" when both phases fail; a stop's own check joins its text
// to the clean-up's the same way):
//   "ACP cleanup wait: {}"  "ACP cleanup job: {}"  "ACP cleanup job still has {} live processes"
//   "ACP cleanup kill: {}"  "ACP cleanup reap: {}"  "ACP cleanup reap timed out"
//   "ACP cleanup task stopped before completion"  "ACP cleanup child has not exited"
//   "ACP process cleanup task disappeared"
//
// Every wait is a field of AgentCleanupTimings and runs on the environment's clock and sleep, so
// tests drive a fake tree with a ManualClock. The table lock and a process lock are never held
// together.
#pragma once

#include "common/async/executor.h"
#include "common/time/clock.h"
#include "edge-core/acp/agent/acp_agent.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

struct AgentCleanupTimings {
    std::chrono::milliseconds exit_wait { 3000 };
    std::chrono::milliseconds terminate_wait { 3000 };
    std::chrono::milliseconds drain_limit { 3000 };
    std::chrono::milliseconds drain_poll { 50 };
    std::chrono::milliseconds reap_wait { 3000 };
};

struct AgentProcessEnvironment {
    // Where the clean-up task runs.
    common::async::Executor executor;
    common::Clock const* clock = nullptr;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep {};
    AgentCleanupTimings timings {};
};

// Real time: the system clock and the runtime's timers.
AgentProcessEnvironment agent_process_environment(common::async::Executor executor, common::Clock const& clock);

// True when the agent's process tree is known to be gone.
boost::asio::awaitable<bool> stop_agent_process(AgentServices& services, std::string agent_id,
    std::shared_ptr<AcpAgent> agent, AgentProcessEnvironment environment);

// The clean-up task; publishes its outcome on the agent's exit-status channel.
boost::asio::awaitable<void> cleanup_agent_process(
    std::string agent_id, std::shared_ptr<AcpAgent> agent, AgentProcessEnvironment environment);

// "{text} [ACP generation {generation}]", unless the text already ends with exactly that tag.
std::string acp_error_with_generation(AcpAgent const& agent, std::string_view text);

}
