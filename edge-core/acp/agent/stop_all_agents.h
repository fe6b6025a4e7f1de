// Stopping every running agent at once, when the cloud refuses the link's token: the registry of
// running agents and the agent table are emptied together, every agent collected is marked "ACP
// agent stopping" in the table, and the agents are stopped one after another. One run at a time.
//
// Reports no failure: an agent whose clean-up fails keeps its table entry with the failure, as
// stop_agent_process leaves it. Threads: a coroutine on the runtime.
#pragma once

#include "edge-core/acp/agent/agent_process_stop.h"
#include "edge-core/ws/ws_link.h"

#include <boost/asio/awaitable.hpp>

namespace zarn::edge::acp {

boost::asio::awaitable<void> stop_all_agents(AgentServices& services, AgentProcessEnvironment environment);

// What the cloud link calls when it ends: clear_pending_permissions and stop_all_agents on `services`.
WsLinkHooks agent_link_hooks(std::shared_ptr<AgentServices> services, common::async::Executor executor,
    std::shared_ptr<common::Clock const> clock);

}
