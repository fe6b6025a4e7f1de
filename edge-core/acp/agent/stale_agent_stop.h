// Retiring a running agent that stopped answering in a way that leaves its state unknown (a
// "session/new" that timed out, a session that could not be closed, an unacknowledged cancel): the
// instance leaves running_agents, the agent table records why and whether and when it may start
// again (a RestartPlan), and its process tree is stopped.
//
// Restart plan: a failure within the quick-failure window (120 s) of the instance's start counts
// its restart_attempt + 1, else 1; attempts 1 to 4 wait 2,000 ms × 2^(attempt − 1) plus up to a
// quarter of that as jitter (64 random bits from the system), with the status "{reason}; restart
// scheduled after failure {n}/5"; the fifth stops: "{reason}; automatic restart stopped; correct
// the configuration or disable/enable the agent". The reason carries the generation tag.
//
// A stale instance already replaced in the registry is only stopped. Lock order: the registry, then
// the agent table; neither is held while the process stops. Threads: a coroutine on the runtime.
#pragma once

#include "edge-core/acp/agent/agent_process_stop.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zarn::edge::acp {

struct RestartDecision {
    std::string status_text;
    std::optional<RestartPlan> plan;
};

// The decision for an instance failing at `now`; `random_bits` is the jitter's source.
RestartDecision plan_agent_restart(AcpAgent const& agent, std::string_view reason,
    std::chrono::steady_clock::time_point now, std::uint64_t random_bits, AgentSessionTimings const& timings);

boost::asio::awaitable<void> stop_stale_agent(
    std::string agent_id, std::shared_ptr<AcpAgent> agent, std::string reason);

}
