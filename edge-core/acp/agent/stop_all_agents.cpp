/*
 * Gathers the running and the retiring agents under both locks, rewrites the agent table to hold
 * just those, then stops them one by one with the locks released. agent_link_hooks wraps this
 * sweep and the clearing of permissions as callbacks for the cloud link.
 */
#include "edge-core/acp/agent/stop_all_agents.h"

#include "edge-core/acp/approval/permission_registry.h"

#include <map>

namespace zarn::edge::acp {

boost::asio::awaitable<void> stop_all_agents(AgentServices& services, AgentProcessEnvironment environment)
{
    auto one_run = co_await services.stop_all_lock.lock();
    // By id, so an agent both running and in the table is stopped once.
    std::map<std::string, std::shared_ptr<AcpAgent>> collected;
    {
        auto registry = co_await services.running_agents.lock.lock();
        auto table = co_await services.agents.lock.lock();
        for (auto& [id, agent] : services.running_agents.agents)
            collected.emplace(id, std::move(agent));
        services.running_agents.agents.clear();
        // emplace keeps an id already collected, so a running instance takes precedence over a
        // retiring one of the same id.
        for (auto& [id, entry] : services.agents.entries) {
            if (entry.retiring && entry.retiring->agent)
                collected.emplace(id, entry.retiring->agent);
        }
        services.agents.entries.clear();
        // The new entries carry no restart plan, so restarts scheduled earlier are dropped with
        // the old entries.
        for (auto const& [id, agent] : collected) {
            services.agents.entries[id] = AgentTableEntry {
                .generation = agent->generation,
                .retiring
                = RetiringProcess { .mark = RetireMark::RemoveEntry, .failure = std::nullopt, .agent = agent },
                .status_text = std::string("ACP agent stopping"),
            };
        }
    }
    for (auto const& [id, agent] : collected) {
        auto stopping = stop_agent_process(services, id, agent, environment);
        co_await std::move(stopping);
    }
}

WsLinkHooks agent_link_hooks(std::shared_ptr<AgentServices> services, common::async::Executor executor,
    std::shared_ptr<common::Clock const> clock)
{
    WsLinkHooks hooks;
    hooks.clear_pending_permissions = [services] { clear_pending_permissions(*services->permissions); };
    // The coroutine reads its captures from this closure, which must therefore outlive the run.
    hooks.stop_all_agents = [services, executor, clock]() -> boost::asio::awaitable<void> {
        auto stopping = stop_all_agents(*services, agent_process_environment(executor, *clock));
        co_await std::move(stopping);
    };
    return hooks;
}

}
