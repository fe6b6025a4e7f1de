/*
 * Takes a failed instance out of the running agents, decides from its age and earlier restarts
 * whether it may start again, and records that before stopping its process. stop_stale_agent takes
 * the registry lock, then the table lock, and releases both before the stop. plan_agent_restart is
 * handed the time and the random bits rather than fetching them.
 */
#include "edge-core/acp/agent/stale_agent_stop.h"

#include "common/crypto/random.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace zarn::edge::acp {

using std::chrono::steady_clock;

namespace {

std::uint64_t random_u64()
{
    std::array<std::byte, 8> bytes {};
    // A failed draw yields 0, which plan_agent_restart turns into zero jitter, so a restart is
    // still planned.
    if (!common::crypto::fill_random(bytes))
        return 0;
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

}

RestartDecision plan_agent_restart(AcpAgent const& agent, std::string_view reason, steady_clock::time_point now,
    std::uint64_t random_bits, AgentSessionTimings const& timings)
{
    auto const elapsed = now > agent.started_at ? now - agent.started_at : steady_clock::duration::zero();
    // An agent at attempt 2 that fails inside the window becomes attempt 3; one that fails later
    // starts again at 1.
    std::uint32_t const attempt = elapsed < timings.restart_window ? agent.restart_attempt + 1 : 1;
    std::string const tagged = acp_error_with_generation(agent, reason);
    std::uint32_t const total = timings.restart_attempts + 1;
    if (attempt > timings.restart_attempts)
        return { fmt::format(
                     "{}; automatic restart stopped; correct the configuration or disable/enable the agent", tagged),
            std::nullopt };
    // attempt is at least 1, so the shift is never negative. With a base of 2,000 ms, attempt 3
    // gives 2,000 << 2 = 8,000; the remainder by 2,001 adds 0 to 2,000, so the wait is 8,000 to
    // 10,000 ms.
    auto const delay_ms = static_cast<std::uint64_t>(timings.restart_base.count()) << (attempt - 1);
    auto const wait_ms = delay_ms + random_bits % (delay_ms / 4 + 1);
    RestartPlan plan { .launch = agent.launch,
        .started_at = agent.started_at,
        .restart_attempt = attempt,
        .restart_at = now + std::chrono::milliseconds(wait_ms) };
    return { fmt::format("{}; restart scheduled after failure {}/{}", tagged, attempt, total), std::move(plan) };
}

boost::asio::awaitable<void> stop_stale_agent(std::string agent_id, std::shared_ptr<AcpAgent> agent, std::string reason)
{
    AgentServices* services = agent->environment.services;
    if (services == nullptr)
        co_return;
    {
        auto registry = co_await services->running_agents.lock.lock();
        auto found = services->running_agents.agents.find(agent_id);
        // The pointer is compared as well as the id, because a newer instance may run under the
        // same id and must stay registered.
        if (found != services->running_agents.agents.end() && found->second == agent) {
            auto table = co_await services->agents.lock.lock();
            services->running_agents.agents.erase(found);
            auto decision
                = plan_agent_restart(*agent, reason, steady_clock::now(), random_u64(), agent->environment.timings);
            RetireMark const mark = decision.plan ? RetireMark::KeepForRestart : RetireMark::KeepEntry;
            services->agents.entries[agent_id] = AgentTableEntry {
                .generation = agent->generation,
                .retiring = RetiringProcess { .mark = mark, .failure = std::nullopt, .agent = agent },
                .status_text = std::move(decision.status_text),
                .restart_plan = std::move(decision.plan),
            };
        }
    }
    auto stopping = stop_agent_process(
        *services, agent_id, agent, agent_process_environment(agent->environment.executor, *agent->environment.clock));
    co_await std::move(stopping);
}

}
