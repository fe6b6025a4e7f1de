// The edge tool server: answers the JSON-RPC requests that the cloud sends in "mcp" messages
// (ws_router.h starts one task per request). Methods, compared byte for byte:
//   "initialize"       {"protocolVersion": the request's when it is a string, else "2025-06-18",
//                       "capabilities": {"tools": {}, "resources": {}},
//                       "serverInfo": {"name": "zarn-desktop", "version": "0.26.0"}}; no state
//   "ping"             {}
//   "tools/list"       edge_tool_catalogue.h
//   "tools/call"       edge_tool_executor.h; every failure is a tool result, never an error
//   "resources/list"   the local servers' resources, as {"resources": [{"uri", "name"[, "title"]
//                      [, "description"][, "mimeType"]}]}; rebuilds the resource route table
//   "resources/read"   the routed local server's read result, unchanged
//   anything else      -32601 "Method not found: {method}" (nothing after the colon for a method
//                      that is absent or not a string)
//
// resources/read of a URI not in the route table lists the resources once and looks again.
// Its failures are all -32002: "unknown resource: {uri}", the texts of reject_secret_references on
// the URI, and those of the gated local operation and of the local read. A refused resources/list
// logs the warning "mcp: list_resources refused: {}" and answers no resources, emptying the table.
//
// The reply goes out as {"action": "mcp", "payload": {"jsonrpc": "2.0", "id", "result"|"error"}}.
// A reply larger than the outbox takes in one message would cost the connection, so it is measured
// first: tools/call then answers the error result "result exceeds the message size limit", the
// other methods that text as a JSON-RPC error (-32002 for resources/read, -32603 otherwise). A
// request cancelled by then sends nothing.
//
// Threads: any task on the runtime; the process-wide state is EdgeToolServices.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/edge_tool_services.h"
#include "edge-core/ws/outbox.h"
#include "edge-core/ws/ws_router.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::edge {

inline constexpr std::string_view reply_exceeds_size_limit = "result exceeds the message size limit";

struct McpError {
    int code = 0;
    std::string message;

    bool operator==(McpError const&) const = default;
};

using McpOutcome = std::expected<common::json::Value, McpError>;

common::json::Value edge_mcp_initialize_result(common::json::Value const& params);
boost::asio::awaitable<common::json::Value> edge_mcp_resources(std::shared_ptr<EdgeToolServices> services);
boost::asio::awaitable<McpOutcome> edge_mcp_resources_read(
    std::shared_ptr<EdgeToolServices> services, common::json::Value params);

boost::asio::awaitable<McpOutcome> dispatch_edge_mcp_request(
    std::shared_ptr<EdgeToolServices> services, WsHandlerContext context, common::json::Value request);

// The outbound "mcp" message for a request's outcome, as text, kept within `max_frame_bytes`. Of
// the request only "id" and "method" are read.
std::string mcp_reply_text(common::json::Value const& request, McpOutcome outcome, std::size_t max_frame_bytes);

// Waits for `answering` and queues its reply, unless the task was cancelled meanwhile. `request`
// needs only the request's "id" and "method".
boost::asio::awaitable<void> reply_to_mcp_request(
    common::json::Value request, boost::asio::awaitable<McpOutcome> answering, Outbox outbox);

// The table entry for the router: one request task.
WsHandlerTable::McpTask edge_mcp_request_handler(std::shared_ptr<EdgeToolServices> services);

}
