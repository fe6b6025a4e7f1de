// The edge tool server's tools/call. It reads "name" (a non-string or missing name, or params that
// are not an object, give "") and "arguments" (taken as they are; missing gives {}), runs one of
// the built-in tools (routed by the exact name) or forwards the call to the local server that the
// tool route table names, and always answers with an MCP tool result, {"content": [...],
// "isError": bool}: every failure is a result whose only item is the failure's text.
//
// Local tools: a name missing from the route table runs one tools/list (which rebuilds the table)
// and is looked up again. Then the arguments are checked for secret references, and the call runs
// as a gated local operation (a permit, then a shared output-gate guard, both taken without
// waiting) in a task of its own that keeps both until the local call ends, even when the request is
// abandoned. Failure texts:
//   "unknown tool: {name}"                     not offered by any local server (logged as "unknown tool")
//   the texts of reject_secret_references      tool_arguments.h
//   "too many active local MCP operations"     local_operation_gate.h
//   "a protected browser session is active"
//   "MCP operation stopped unexpectedly"
//   the local call's own texts                 local_mcp_servers.h
// A local result is passed on as {"content", "isError"}; its other members are dropped.
//
// screenshot: refused with "the screenshot tool is not enabled on this machine" without the user's
// consent, and with "a protected browser session is active" while the gate is held; the capture
// holds a shared gate guard and runs on the blocking pool, where it runs to its end even when the
// request is abandoned; "screenshot task failed: {cause}" when that task fails, else the host's own
// error text. The image comes back as {"type": "image", "data": base64, "mimeType": "image/png"}.
//
// The secret tools are in edge_secret_tools.h.
//
// Every call that runs to its end writes one "tool" line to the edge log and passes the same
// record to the host's tool_call: {"tool", "durationMs", "status": "ok"|"error"[, "error"]}. A
// local result that says isError has status "error" with its joined text ("error" when it has
// none). An abandoned call writes nothing.
//
// Threads: any task on the runtime.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/edge_tool_services.h"
#include "edge-core/ws/ws_router.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge {

inline constexpr std::string_view screenshot_not_enabled = "the screenshot tool is not enabled on this machine";

// {"content": [{"type": "text", "text": message}], "isError": true}
common::json::Value tool_error_result(std::string_view message);

// Appends the call's record to the edge log and hands it to the host; the duration runs from
// `started` until now.
void log_edge_tool_call(WsHandlerContext const& context, std::string const& tool,
    std::chrono::steady_clock::time_point started, std::optional<std::string> const& error);

// `params` is the request's "params" (null when absent).
boost::asio::awaitable<common::json::Value> execute_edge_tool(
    std::shared_ptr<EdgeToolServices> services, WsHandlerContext context, common::json::Value params);

}
