// Installing an agent from the catalog: one catalog row becomes a complete agent instance
// configuration, pinned to one release where the registries allow it, and is handed to the host.
//
// Texts of a failed install: "no agent '{catalog id}' in the catalog", or the host's refusal as it
// is (the desktop host answers "this host cannot install ACP agents"). Registry trouble never fails
// an install: the agent is configured unpinned and the result carries the pin warning.
//
// Threads: pin_catalog_agent_task blocks on the registries' network requests and on the host's
// install_agent, so it runs on the runtime's transfer pool; installs may run at once and meet
// only in the registry cache and in the host.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/edge_host.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::edge::acp {

class AcpRegistry;

// One installed agent, as the host keeps it; written as JSON with the members in this order.
struct AgentInstanceConfig {
    std::string id {};
    std::string name {};
    std::string command {};
    std::vector<std::string> args {};
    std::optional<std::string> auth_profile_id {};
    std::optional<std::string> cwd {};
    // "deny", "allow" or "ask".
    std::optional<std::string> permission {};
    std::optional<std::uint32_t> parallelism {};
    std::map<std::string, std::string> env {};
    std::uint64_t first_limit_secs = 30;
    std::uint64_t idle_limit_secs = 900;
    std::uint64_t hard_limit_secs = 14'400;
    std::uint64_t cancel_grace_secs = 10;
    bool enabled = true;

    friend bool operator==(AgentInstanceConfig const&, AgentInstanceConfig const&) = default;
};

// Absent optional members are written as null.
common::json::Value agent_instance_config_to_json(AgentInstanceConfig const& config);

struct CatalogInstallRequest {
    std::string catalog_id {};
    std::optional<std::string> cwd {};
    std::optional<std::uint32_t> parallelism {};
    bool enabled = true;
    bool pin = true;
    std::string permission = "deny";
    // A second copy of a catalog agent under an id of its own.
    std::optional<std::string> instance_id {};
    std::optional<std::string> auth_profile_id {};
    std::shared_ptr<EdgeHost const> host {};
    std::shared_ptr<AcpRegistry> registry {};
};

struct CatalogInstalled {
    AgentInstanceConfig config {};
    std::optional<std::string> warning {};
    InstallOutcome outcome = InstallOutcome::Added;
};

using CatalogInstallResult = std::expected<CatalogInstalled, std::string>;

// "added", "enabled", "already_on", "updated".
std::string_view install_outcome_word(InstallOutcome outcome);

// Builds the configuration of the request's row, pinned when asked, and installs it through the
// host. Blocking.
CatalogInstallResult pin_catalog_agent_task(CatalogInstallRequest const& request);

}
