// The cloud agent service: the handlers of the cloud's "acp_*" messages over the process's running
// agents (AgentServices) and turn journals (JournalRegistry). Start-up makes one AcpService and
// fills the agent members of the router's table with install_acp_handlers.
//
// Every handler opens the journal of data_dir / "acp-turns" (the roaming folder of its handler
// context) through the registry, on the blocking pool, spelled as the agents' own journals are, so
// that both name one registry key.
//
// Ownership: the service is shared (std::shared_ptr<AcpService const>) by the table's handlers and
// every task they start. Threads: the handlers are coroutines on `executor`; journal, log-file and
// host-management work runs on `blocking_executor`, registry work on `transfer_executor`.
#pragma once

#include "common/async/executor.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/ws/link_state.h"
#include "edge-core/ws/ws_router.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zarn::common {
class Clock;
}

namespace zarn::edge::acp {

class AcpRegistry;

struct AcpServiceLimits {
    // A prompt's block list written as compact JSON.
    std::size_t max_prompt_bytes = 4'194'304;
    // Turns registered with one agent at a time.
    std::size_t max_agent_turns = 64;
};

struct AcpService {
    std::shared_ptr<AgentServices> agents;
    std::shared_ptr<JournalRegistry> journals;
    // The link whose current connection every message of a turn request goes to.
    std::shared_ptr<LinkState> link_state;
    // Steady time for the turns' durations.
    std::shared_ptr<common::Clock const> clock;
    common::async::Executor executor;
    common::async::Executor blocking_executor;
    // The agent catalog's registries: the versions of the agent list, the catalog's descriptions
    // and the pins of installs. Null: the registry counts as unavailable and installs go unpinned.
    std::shared_ptr<AcpRegistry> registry {};
    // Where the registry fetch and the pinning of an install run (network work).
    common::async::Executor transfer_executor {};
    AcpServiceLimits limits {};
};

// The "acp-turns" folder of a data folder.
std::filesystem::path turn_journal_folder(std::filesystem::path const& data_dir);

// Opens (or finds) the journal of data_dir / "acp-turns" on the blocking pool; the journal's open
// texts.
boost::asio::awaitable<std::expected<std::shared_ptr<TurnJournal>, std::string>> open_service_journal(
    std::shared_ptr<AcpService const> service, std::filesystem::path data_dir);

// Fills the table's agent-service members.
void install_acp_handlers(WsHandlerTable& table, std::shared_ptr<AcpService const> service);

}
