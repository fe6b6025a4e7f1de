// The message router: every text frame the cloud sends is read as a JSON object and passed on by its
// "type". Request types that may take time start a detached task of the subsystem that owns them;
// permission responses and the intake of MCP requests run in place; the realtime transcription
// types and every type the router does not know go to the host.
//
// The handlers belong to later subsystems (agent service, local inference, kit installer, edge tool
// server). They plug in through WsHandlerTable, which start-up fills once; a member left empty means
// the subsystem is not in this build, and its message type is then treated like a type the router
// does not know: the host's ws_event gets the message. An empty MCP body answers each request with
// the JSON-RPC error "Method not found: {method}", the answer of an MCP server that offers nothing.
//
// Handler functions return the coroutine of their task; write them to call a coroutine that takes
// its inputs by value (common/async/executor.h). The table outlives every task it starts.
//
// Threads: route_ws_message runs on the socket loop's task, one frame at a time.
#pragma once

#include "common/async/executor.h"
#include "common/json/json_fwd.h"
#include "edge-core/ws/edge_host.h"
#include "edge-core/ws/mcp_request_table.h"
#include "edge-core/ws/outbox.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::edge {

// What most handlers receive: the roaming data folder and the host of the link. Copying it is the
// clone each handler task gets (the host is shared).
struct WsHandlerContext {
    std::filesystem::path data_dir {};
    std::shared_ptr<EdgeHost> host {};
};

inline WsHandlerContext clone_ws_handler_context(WsHandlerContext const& context)
{
    return context;
}

// The most MCP request tasks that may run at once on one connection.
inline constexpr std::size_t MCP_ACTIVE_LIMIT = 32;

struct WsHandlerTable {
    using Task = boost::asio::awaitable<void>;
    using ContextOutboxTask = std::function<Task(WsHandlerContext, Outbox, common::json::Value)>;
    using ContextTask = std::function<Task(WsHandlerContext, common::json::Value)>;
    using OutboxTask = std::function<Task(Outbox, common::json::Value)>;
    using MessageTask = std::function<Task(common::json::Value)>;
    // Also receives the text of the websocket URL the connection was opened with.
    using UrlTask = std::function<Task(WsHandlerContext, Outbox, std::string, common::json::Value)>;
    // Runs on the router's task with the message lent; must not wait.
    using InPlace = std::function<void(common::json::Value const&)>;
    // The task of one MCP request: answers with an "mcp" message whose "payload" is the JSON-RPC
    // answer, through the outbox.
    using McpTask = std::function<Task(WsHandlerContext, common::json::Value, Outbox)>;

    UrlTask handle_cookbook_request;
    ContextOutboxTask handle_inference_request;
    ContextTask handle_acp_request;
    MessageTask handle_acp_cancel;
    InPlace handle_acp_permission_response;
    ContextOutboxTask handle_acp_list;
    ContextOutboxTask handle_acp_profile;
    ContextOutboxTask handle_acp_catalog;
    ContextOutboxTask handle_acp_install;
    ContextOutboxTask handle_acp_uninstall;
    ContextOutboxTask handle_acp_edit;
    ContextOutboxTask handle_acp_enable;
    ContextOutboxTask handle_acp_update;
    OutboxTask handle_acp_session_open;
    OutboxTask handle_acp_session_close;
    OutboxTask handle_acp_config_get;
    OutboxTask handle_acp_config_set;
    OutboxTask handle_acp_config_options;
    ContextOutboxTask handle_acp_turn_ack;
    ContextOutboxTask handle_acp_turn_state;

    McpTask dispatch_edge_mcp_request;
    // Started, without waiting for it, when a connection's MCP requests are aborted: takes the
    // active protected-browser session out of its slot and closes it.
    std::function<void()> close_protected_browser_session;
};

// Where the router starts its tasks, and with which handlers.
struct WsRouter {
    common::async::Executor executor;
    std::shared_ptr<WsHandlerTable const> handlers;
};

// Routes one text frame. Never waits: tasks are started and left to run.
void route_ws_message(WsRouter const& router, WsHandlerContext const& context, Outbox const& outbox,
    std::string_view text, McpRequestTable& mcp_requests, std::string_view ws_url);

// The task body used when the table has no MCP body.
boost::asio::awaitable<void> answer_mcp_method_not_found(common::json::Value request, Outbox outbox);

}
