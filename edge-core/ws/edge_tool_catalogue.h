// The edge tool server's tools/list: the tools of the user's local MCP servers that their settings
// let through, then the secret tools while a secret alias is active, then the screenshot tool while
// the user allows screenshots. Every listing also rebuilds the tool route table that tools/call
// reads.
//
// A local tool is kept when its server has no allow-list ("tools" absent) or names it byte for
// byte; an empty allow-list keeps none. A kept tool is listed as {"name", "description",
// "inputSchema"} plus "tags" when its server has tags, and routes to its server under its own name
// (two servers offering one name: both are listed, the later takes the route). Built-in tools never
// enter the route table, so a local tool named like one is listed but never called.
//
// A refused local listing (no permit, the output gate held, the listing's task gone) is logged as
// the warning "mcp: list_tools refused: {}" (target zarn_edge_core::mcp); the result then holds
// only the built-in tools and the route table is emptied. A listing whose request is cancelled
// leaves the table as it was.
//
// Threads: any task.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/mcp/mcp_peer_operations.h"
#include "edge-core/mcp/mcp_server_config.h"
#include "edge-core/ws/edge_tool_services.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge {

inline constexpr std::string_view screenshot_tool_name = "screenshot";

struct EdgeToolListing {
    // The "tools" array.
    common::json::Value descriptors;
    // Tool name → local server id.
    std::map<std::string, std::string> routes;
};

// The descriptor of a built-in tool ("secrets_list", "secret_http_request", "secret_browser",
// "screenshot"); null for any other name.
common::json::Value builtin_tool_descriptor(std::string_view name);

// The merge itself: no locks, no waiting.
EdgeToolListing list_edge_tools(std::vector<mcp::McpToolInfo> const& local_tools,
    std::map<std::string, mcp::ServerToolFilter> const& settings, bool has_secrets, bool is_screenshot_enabled);

// {"tools": [...]}; never fails.
boost::asio::awaitable<common::json::Value> edge_mcp_tools_list(std::shared_ptr<EdgeToolServices> services);

}
