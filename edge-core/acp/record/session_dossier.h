// A conversation's dossier: what is kept of its agent session so that the session can be made
// again after the agent or the node restarted. Stored as the "dossier" of the conversation's
// Context; written with all 10 members in a fixed order (absent optional texts as null), read by
// name with unknown members ignored.
//
// It holds the MCP servers handed to the agent, whose "headers" and "env" may carry tokens: never
// log a dossier or its JSON.
//
// Errors: dossier_to_json "path contains invalid UTF-8 characters"; dossier_from_json the typed
// readers' texts and "missing field `{}`". Plain values; any thread.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/proto/acp_mcp_server.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarn::edge::acp {

struct DossierOpened {
    std::filesystem::path cwd;
    std::vector<std::filesystem::path> additional {};
    std::vector<McpServer> mcp_servers {};
};

// A project root as requested and as resolved when the session was opened.
struct DossierIdentity {
    std::filesystem::path path;
    std::filesystem::path canonical;
};

struct DossierApplied {
    std::optional<std::string> mode {};
    // Ordered by id, written in byte order.
    std::map<std::string, common::json::Value> options {};
};

struct SessionConfig {
    std::optional<common::json::Value> config_options {};
    std::optional<common::json::Value> modes {};
};

struct Dossier {
    std::string id;
    std::uint32_t process_id = 0;
    DossierOpened opened;
    std::vector<DossierIdentity> roots {};
    DossierApplied applied {};
    std::optional<std::string> briefing {};
    SessionConfig config {};
    std::optional<std::string> instance {};
    std::optional<std::string> adapter_version {};
    std::optional<std::string> system_prompt {};
};

std::expected<common::json::Value, std::string> dossier_to_json(Dossier const& dossier);
std::expected<Dossier, std::string> dossier_from_json(common::json::Value const& value);

}
