// The web interface's commands of the local MCP servers: mcp_sync_servers (the whole list of
// McpServerConfig; a list that does not read is refused with the argument error and changes
// nothing; otherwise null), mcp_server_status (rows {"id","running","error"} sorted by id),
// mcp_list_tools (every running server's tools, [] when the gated run is refused) and
// mcp_call_tool (the tool's text; "error: {text}" or "error" when the tool reports an error).
//
// The listing and the call run through the output gate and the local operation permits; the
// status reads the tables directly. Arguments with a "secret://" reference are refused before
// anything else.
#pragma once

#include "desktop/dispatcher/command_bodies.h"

#include <expected>
#include <memory>
#include <string>

namespace zarn::edge::mcp {
class LocalMcpServers;
struct McpServerStatus;
struct McpToolCallOutput;
}

namespace zarn::desktop {

std::expected<void, std::string> register_mcp_commands(
    CommandBodies& bodies, std::shared_ptr<edge::mcp::LocalMcpServers> servers);

// The status rows as the page reads them.
common::json::Value mcp_status_json(std::vector<edge::mcp::McpServerStatus> const& rows);
// The value of mcp_call_tool for a successful call.
std::string mcp_call_tool_text(edge::mcp::McpToolCallOutput const& output);

}
