// The MCP requests this program makes of a local server, on a client peer (mcp_client.h), and
// the checks of what comes back.
//
// The listings follow "nextCursor" page by page and stop on a cursor they have seen before (a
// server that repeats one would otherwise be asked forever). A page that is not the expected
// shape fails with "Unexpected response type". A tool result whose content is not an array of
// content items, or whose isError is not a boolean, is "invalid MCP tool result"; a resource read
// whose contents are not resource contents is "invalid MCP resource result".
//
// Threads: any task on the runtime.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/mcp/mcp_client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::mcp {

inline constexpr std::string_view invalid_tool_result = "invalid MCP tool result";
inline constexpr std::string_view invalid_resource_result = "invalid MCP resource result";

struct McpToolInfo {
    std::string server;
    std::string name;
    std::string description;
    common::json::Value input_schema;

    bool operator==(McpToolInfo const&) const = default;
};

struct McpResourceInfo {
    std::string server;
    std::string uri;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;

    bool operator==(McpResourceInfo const&) const = default;
};

struct McpToolCallOutput {
    common::json::Value content; // an array
    bool is_error = false;
};

// Every tool of the server, in its order; `server` is left empty for the caller to fill in.
boost::asio::awaitable<std::expected<std::vector<McpToolInfo>, std::string>> list_all_tools(McpPeer peer);
boost::asio::awaitable<std::expected<std::vector<McpResourceInfo>, std::string>> list_all_resources(McpPeer peer);

// tools/call: the arguments go along only when they are a JSON object. The result as received, or
// the client's error text.
boost::asio::awaitable<std::expected<common::json::Value, std::string>> mcp_peer_call_tool(
    McpPeer peer, std::string name, common::json::Value arguments);
// A pending tools/call bounded by `limit`: its outcome, or nullopt when the limit passed first (the
// request is then forgotten). The protected-browser executor bounds its driver calls with it too.
boost::asio::awaitable<std::optional<std::expected<common::json::Value, std::string>>> timeout_call_tool_request(
    std::chrono::milliseconds limit, boost::asio::awaitable<std::expected<common::json::Value, std::string>> request);
// resources/read with the uri.
boost::asio::awaitable<std::expected<common::json::Value, std::string>> mcp_peer_read_resource(
    McpPeer peer, std::string uri);

std::expected<McpToolCallOutput, std::string> tool_call_output(common::json::Value const& result);
// The read result afresh: "resultType", "ttlMs", "cacheScope" when present, "contents", "_meta".
std::expected<common::json::Value, std::string> resource_read_result(common::json::Value const& result);

// The JSON forms the desktop command gives the page.
common::json::Value tool_info_json(McpToolInfo const& tool);
common::json::Value resource_info_json(McpResourceInfo const& resource);

}
