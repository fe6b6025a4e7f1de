// The MCP servers an agent session is handed: http, sse or stdio descriptors that the agent itself
// starts or connects to. The system never starts or inspects them: it reads them, keeps them with
// the session and writes them out again unchanged in content, whole and in the order received.
// Running a stdio descriptor's command is the agent's business, not filtered here.
//
// One JSON form everywhere (the cloud's request, the ACP params, the dossier); only the list
// member's name differs ("mcpServers" in ACP params, "mcp_servers" in the dossier).
//
// Texts: "data did not match any variant of untagged enum McpServer" (one descriptor),
// "mcp server {position}: {text}" (a list, position from 0).
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include "common/json/json_value.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::edge::acp {

// An HTTP header for an http or sse server, or an environment variable for a stdio server.
struct McpNameValue {
    std::string name {};
    std::string value {};
    std::optional<common::json::Value> meta {};

    bool operator==(McpNameValue const&) const = default;
};
using HttpHeader = McpNameValue;
using EnvVariable = McpNameValue;

struct McpServerHttp {
    std::string name {};
    std::string url {};
    std::vector<HttpHeader> headers {};
    std::optional<common::json::Value> meta {};

    bool operator==(McpServerHttp const&) const = default;
};

struct McpServerSse {
    std::string name {};
    std::string url {};
    std::vector<HttpHeader> headers {};
    std::optional<common::json::Value> meta {};

    bool operator==(McpServerSse const&) const = default;
};

struct McpServerStdio {
    std::string name {};
    std::string command {};
    std::vector<std::string> args {};
    std::vector<EnvVariable> env {};
    std::optional<common::json::Value> meta {};

    bool operator==(McpServerStdio const&) const = default;
};

using McpServer = std::variant<McpServerHttp, McpServerSse, McpServerStdio>;

std::expected<McpServer, std::string> acp_mcp_server_from_json(common::json::Value const& value);
common::json::Value acp_mcp_server_to_json(McpServer const& server);
std::expected<std::vector<McpServer>, std::string> deserialize_mcp_servers(
    std::vector<common::json::Value> const& values);

// Adds `key` with the array of the servers' JSON forms (also when empty) to `object`.
void acp_mcp_servers_field_to_json(
    common::json::Value& object, std::string_view key, std::vector<McpServer> const& servers);
// Adds "headers" to an http or sse descriptor's object.
void acp_headers_field_to_json(common::json::Value& object, std::vector<HttpHeader> const& headers);

// A copy of the member `key` of an object; none when the value is no object or the member is
// missing or null.
std::optional<common::json::Value> json_get_field_cloned(common::json::Value const& value, std::string_view key);

}
