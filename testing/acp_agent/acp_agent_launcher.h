// The agent test host: does for a test what a host that runs agents must do. It starts the agent
// process contained in its own process group, opens its ACP connection with the test's handler or
// the production client handler, sends "initialize" (unless told not to), fills the AcpAgent from
// the answer (capabilities, "agentInfo" as the adapter text, the ids of "authMethods" as login
// methods), keeps the agent's last standard-error line as its diagnostic, opens the agent's turn
// journal at "<data folder>/acp-turns" when a journal registry is given, registers it in the agent
// table and, unless told not to, inserts it into running_agents. Test-only: the program itself
// supplies no agents.
//
//     auto launch = zarn::test::scenario_agent_launch(folder, scenario_file, transcript_file);
//     auto agent = co_await zarn::test::launch_acp_agent(runtime, services, { .agent_id = "scenario",
//         .launch = launch, .journals = journals, .data_folder = folder });
//
// A working or profile directory whose name is not valid UTF-8 is refused: the agent's identity
// writes both as JSON strings. Errors: "agent working directory is not valid UTF-8: {}",
// "agent profile directory is not valid UTF-8: {}", the spawn error, "initialize: {}", the
// journal's open texts.
#pragma once

#include "common/async/runtime.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/agent_client_handler.h"
#include "edge-core/acp/proto/acp_connection.h"
#include "edge-core/acp/record/turn_journal.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zarn::test {

struct AcpAgentLaunchOptions {
    std::string agent_id;
    // The agent's name; the id when empty.
    std::string name {};
    std::uint64_t generation = 1;
    edge::acp::AgentLaunch launch;
    // Null: the production client handler, with `permissions` (receive_permission_request when
    // empty) as its permission receiver.
    std::shared_ptr<edge::acp::AcpClientHandler> handler;
    edge::acp::PermissionReceiver permissions {};
    // With a registry, the agent's journal is "<data_folder>/acp-turns".
    std::shared_ptr<edge::acp::JournalRegistry> journals {};
    std::filesystem::path data_folder {};
    bool is_running = true;
    edge::acp::AcpConnectionOptions connection {};
    bool sends_initialize = true;
    std::chrono::milliseconds initialize_timeout { 20000 };
};

boost::asio::awaitable<std::expected<std::shared_ptr<edge::acp::AcpAgent>, std::string>> launch_acp_agent(
    common::async::Runtime& runtime, edge::acp::AgentServices& services, AcpAgentLaunchOptions options);

// The example agent on the ACP SDK (example_agent.mjs), run by node with the SDK that scripts/setup
// installed.
edge::acp::AgentLaunch example_agent_launch(std::filesystem::path const& cwd);
// The scenario agent on the ACP SDK (scenario_agent.mjs): its answers come from `scenario` (a JSON
// file; empty path: every method answers its default) and every line it reads goes to `transcript`.
edge::acp::AgentLaunch scenario_agent_launch(
    std::filesystem::path const& cwd, std::filesystem::path const& scenario, std::filesystem::path const& transcript);
// The scripted python3 agent in one of its modes (scripted_agent.py).
edge::acp::AgentLaunch scripted_agent_launch(std::string const& mode, std::filesystem::path const& cwd);

}
