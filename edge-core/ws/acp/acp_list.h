// The cloud's "acp_list": one row per agent of this node. First the live agents (running, or held
// in the agent table), in ascending byte order of id; then the host's configured instances that
// are disabled and not live, in the host's order. Each row tells the agent's state ("ready",
// "error", "disabled"), its settings, the adapter version its command pins, the newest version
// the ACP registry knows, and whether an authentication-profile provider can serve it.
//
// Reply: {"action":"acp_list","agents":[...],"request_id"?}; there is no error reply.
//
// Side effect: a running agent whose process has ended (or cannot be asked) has its connection
// closed with "ACP agent process exited: {status}" or "ACP agent process status failed: {error}"
// and its reading task aborted; the row then shows that reason with the agent's generation tag.
// A normal exit reads "exit code: {}", a death by signal as ExitStatus::text() writes it.
//
// Threads: the handler is a coroutine on the service's executor. It takes running_agents' lock,
// then the agent table's, only to copy what the rows need; each agent's process lock is only
// tried, after both are released. The host's list runs on the blocking pool, the registry fetch
// on the transfer pool (only when a row pins a catalog package).
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/catalog/acp_registry.h"
#include "edge-core/acp/catalog/agent_catalog.h"
#include "edge-core/acp/catalog/catalog_install.h"
#include "edge-core/acp/profile/profile_descriptors.h"
#include "edge-core/ws/acp/acp_service.h"
#include "edge-core/ws/outbox.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarn::edge::acp {

// The catalog row a command pins and the version it pins.
struct PinnedCatalogAgent {
    AgentCatalogEntry const* entry = nullptr;
    std::string version {};
};

struct AgentListRow {
    std::optional<std::uint64_t> generation {};
    std::string id {};
    std::string name {};
    std::vector<std::string> auth_methods {};
    std::optional<std::string> error {};
    std::optional<std::string> agent_info {};
    std::optional<std::string> auth_profile_id {};
    // "deny", "allow" or "ask".
    std::optional<std::string> permission {};
    std::optional<PinnedCatalogAgent> catalog {};
    std::optional<std::string> cwd {};
    std::optional<std::uint32_t> pid {};
    std::optional<std::uint32_t> parallelism {};
    bool ready = false;
    // A configured instance that is switched off (and not live).
    bool disabled = false;
};

// A value of the host's list_acp_agents; none when it lacks a text id, name or command or a member
// has the wrong type.
std::optional<AgentInstanceConfig> agent_instance_config_from_json(common::json::Value const& value);

// The catalog row and version that `args` pin, if any.
std::optional<PinnedCatalogAgent> pinned_catalog_agent(std::span<std::string const> args);

// A configured permission as the list writes it: "deny" when absent, null when it does not parse.
std::optional<std::string> configured_permission_word(std::optional<std::string> const& permission);

// Why the running agent is not usable, with its generation tag; none while it is. Closes the
// connection of an agent whose process has ended (see above).
std::optional<std::string> running_agent_error(AcpAgent& agent);

// The rows of the live agents, sorted by id.
boost::asio::awaitable<std::vector<AgentListRow>> live_agent_rows(AgentServices& services);

bool lists_as_disabled(std::span<AgentListRow const> live, AgentInstanceConfig const& config);
AgentListRow disabled_row_from_config(AgentInstanceConfig const& config);

// Whether the provider's agent is what the configuration launches: the provider's own program
// with its ACP arguments first, or its adapter package (directly, or through npx, bunx or pnpx).
bool auth_profile_matches_agent(AuthProfileDescriptor const& descriptor, AgentInstanceConfig const& config);

// The row object without the two profile members. `registry`: null while unknown.
common::json::Value acp_list_entry(
    AgentListRow const& row, std::string_view state, std::vector<RegistryAgent> const* registry);
// Completes the row from the first configuration with its id, if any, and appends it to `out`.
void acp_list_permissions(
    common::json::Value row, std::span<AgentInstanceConfig const> configs, common::json::Value& out);

// The "agents" array of the reply: the live rows, then the disabled rows of `configs`.
common::json::Value acp_list_agents_json(std::span<AgentListRow const> rows,
    std::span<AgentInstanceConfig const> configs, std::vector<RegistryAgent> const* registry);

boost::asio::awaitable<void> handle_acp_list(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);

}
