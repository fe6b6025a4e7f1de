// The agent test host: starts an agent process contained in its own process tree, opens its ACP
// connection with the test's handler, sends "initialize" (unless told not to), fills an AcpAgent
// (its login methods are the ids of the agent's "authMethods") and registers it in the table of
// running agents. Test-only: the program itself supplies no agents.
//
//     auto launch = zarn::test::example_agent_launch("/tmp");
//     auto agent = co_await zarn::test::launch_acp_agent(runtime, services, { .agent_id = "example",
//         .launch = launch, .handler = handler });
//
// A working or profile directory whose name is not valid UTF-8 is refused: the agent's identity
// writes both as JSON strings. Errors: "agent working directory is not valid UTF-8: {}",
// "agent profile directory is not valid UTF-8: {}", the spawn error, "initialize: {}".
#pragma once

#include "common/async/runtime.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/proto/acp_connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zarn::test {

struct AcpAgentLaunchOptions {
    std::string agent_id;
    std::uint64_t generation = 1;
    edge::acp::AgentLaunch launch;
    std::shared_ptr<edge::acp::AcpClientHandler> handler;
    edge::acp::AcpConnectionOptions connection {};
    bool sends_initialize = true;
    std::chrono::milliseconds initialize_timeout { 20000 };
};

boost::asio::awaitable<std::expected<std::shared_ptr<edge::acp::AcpAgent>, std::string>> launch_acp_agent(
    common::async::Runtime& runtime, edge::acp::AgentServices& services, AcpAgentLaunchOptions options);

// The example agent on the ACP SDK (example_agent.mjs), run by node with the SDK that scripts/setup
// installed.
edge::acp::AgentLaunch example_agent_launch(std::filesystem::path const& cwd);
// The scripted python3 agent in one of its modes (scripted_agent.py).
edge::acp::AgentLaunch scripted_agent_launch(std::string const& mode, std::filesystem::path const& cwd);

}
