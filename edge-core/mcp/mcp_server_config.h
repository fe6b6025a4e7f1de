// The local MCP servers as the web interface configures them, read from its JSON, and the parts of
// a configuration that decide whether a running server must be restarted.
//
// McpServerConfig reads from an object (keys `id`, `name`, `command`, `enabled` required; `args`,
// `env`, `protected_browser`, `tools`, `tags` optional; other keys ignored) or from an array of the
// values in that order ("struct McpServerConfig with 9 elements"). ProtectedBrowserConfig reads
// from an object whose only keys are `playwright_module` (required), `headless` (default true)
// and `certificate_spki` (default empty), or from an array of one to three of them ("struct
// ProtectedBrowserConfig with 3 elements"). Failures are the JSON reader's texts (json_messages.h),
// naming the offending field.
//
// Plain values; pure functions; any thread.
#pragma once

#include "common/json/json_value.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::edge::mcp {

struct ProtectedBrowserConfig {
    std::string playwright_module;
    bool headless = true;
    std::vector<std::string> certificate_spki;

    bool operator==(ProtectedBrowserConfig const&) const = default;
};

struct McpServerConfig {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    // In the order the page wrote them.
    std::vector<std::pair<std::string, std::string>> env;
    bool enabled = false;
    std::optional<ProtectedBrowserConfig> protected_browser;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::vector<std::string>> tags;
};

// What a running server was started with; a server whose launch settings are unchanged keeps running.
// Env values stay as written ("keyring://…" unresolved), so a changed stored secret restarts
// nothing.
struct McpLaunchSpec {
    std::string command;
    std::vector<std::string> args;
    std::optional<ProtectedBrowserConfig> protected_browser;
    std::map<std::string, std::string> env;

    bool operator==(McpLaunchSpec const&) const = default;
};

struct ServerToolFilter {
    std::vector<std::string> tags;
    std::optional<std::vector<std::string>> tools;

    bool operator==(ServerToolFilter const&) const = default;
};

std::expected<ProtectedBrowserConfig, std::string> read_protected_browser_config(common::json::Value const& value);
std::expected<McpServerConfig, std::string> read_mcp_server_config(common::json::Value const& value);
// A JSON array of configurations; the first element that does not read fails the whole list.
std::expected<std::vector<McpServerConfig>, std::string> read_mcp_server_configs(common::json::Value const& value);

McpLaunchSpec launch_spec_of(McpServerConfig const& config);
ServerToolFilter tool_filter_of(McpServerConfig const& config);

// The driver's configuration argument: compact JSON with all three members in order.
std::string protected_browser_config_argument(ProtectedBrowserConfig const& config);

}
