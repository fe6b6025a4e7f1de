// The compiled-in catalog of agents that speak ACP: how each is launched (npx, uvx, or a program the
// user installed on the PATH), its package, its fixed ACP arguments and how it is shown. The agent
// identity reads each row's kind and package (to recognise a pinned catalog package in a launch
// command), so the rows are part of stored bindings.
//
// Plain constant data and pure functions; safe from any thread.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/profile/auth_provider.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::acp {

enum class AgentInstallKind : std::uint8_t {
    Npx = 0,
    Uvx = 1,
    // A program on the PATH, run unchanged and never pinned.
    Command = 2,
};

struct AgentCatalogEntry {
    AgentInstallKind kind;
    std::string_view package;
    std::string_view id;
    std::string_view name;
    std::span<std::string_view const> args;
    // Left empty: the documentation addresses of outside parties are settled by the deployment.
    std::string_view homepage;
    std::string_view description;
    std::optional<std::string_view> registry_id;
    std::optional<std::string_view> registry_divergence;
};

extern std::array<AgentCatalogEntry, 28> const AGENT_CATALOG;

// An id that was once in the catalog, and why it left: the install refusal quotes the reason.
struct RetiredAgent {
    std::string_view id;
    std::string_view reason;
};

extern std::array<RetiredAgent, 2> const RETIRED_AGENTS;

// The row whose id is exactly `id` (byte for byte, no trimming); null when there is none. Retired
// ids are never rows.
AgentCatalogEntry const* catalog_find_entry(std::string_view id);

// The program a row runs: "npx", "uvx", or the row's own program for a PATH command.
std::string_view catalog_launch_program(AgentCatalogEntry const& entry);

// The arguments after the launch program. npx: "-y", the package (joined to `version` by "@"
// when given), the row's arguments; uvx: the same without "-y"; a PATH command: the row's
// arguments alone, whatever the version.
std::vector<std::string> catalog_launch_args(AgentCatalogEntry const& entry, std::optional<std::string_view> version);

struct CatalogCommandMatch {
    std::string version;
    std::vector<std::string> args;
    AgentCatalogEntry const* entry = nullptr;
    std::string_view package;
    // "@" or "==".
    std::string_view separator;
    std::size_t arg_index = 0;
};

// The first argument that is a catalog package (npx and uvx rows) followed by "@" or "==" and a
// non-empty version.
std::optional<CatalogCommandMatch> acp_catalog_match_command(std::span<std::string const> args);

// "claude", "codex" or "kimi".
common::json::Value acp_provider_to_json(AuthProvider provider);

// Null when absent, else the text as a JSON string.
common::json::Value json_value_from_opt_str(std::optional<std::string_view> value);

}
