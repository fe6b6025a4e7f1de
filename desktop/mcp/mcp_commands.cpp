/*
 * Connects the page's MCP commands to one shared LocalMcpServers object and turns its results into
 * JSON or text. Syncing and status call that object directly. Listing tools and calling a tool
 * instead build a function that takes a ticket and spawns the local work, and hand it to
 * run_gated_operation together with the servers' gate. A refused listing becomes an empty array,
 * whereas a failed call becomes an error.
 */
#include "desktop/mcp/mcp_commands.h"

#include "common/logging/logging.h"
#include "common/try.h"
#include "desktop/dispatcher/command_args.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/mcp/tool_arguments.h"

namespace zarn::desktop {

namespace asio = boost::asio;
using common::json::Value;
using edge::mcp::LocalMcpServers;

namespace {

asio::awaitable<CommandResult> mcp_sync_servers(std::shared_ptr<LocalMcpServers> servers, CommandRequest request)
{
    // The whole list is read before the servers are touched, so one bad entry leaves the current
    // set as it was.
    auto configs = edge::mcp::read_mcp_server_configs(request.args.get<Value>("servers"));
    if (!configs)
        co_return std::unexpected(argument_error("servers", request.command, configs.error()));
    auto syncing = servers->sync_servers(std::move(*configs));
    co_await std::move(syncing);
    co_return Value();
}

asio::awaitable<CommandResult> mcp_server_status(std::shared_ptr<LocalMcpServers> servers)
{
    auto rows = co_await servers->server_status();
    co_return mcp_status_json(rows);
}

asio::awaitable<CommandResult> mcp_list_tools(std::shared_ptr<LocalMcpServers> servers)
{
    std::function<common::async::JoinHandle<std::expected<std::vector<edge::mcp::McpToolInfo>, std::string>>(
        edge::mcp::LocalOperationTicket)>
        spawning = [servers](edge::mcp::LocalOperationTicket ticket) {
            // The ticket is moved on into the spawned listing instead of ending with this
            // function.
            return edge::mcp::spawn_local_tools_list(servers, std::move(ticket));
        };
    auto running
        = edge::mcp::run_gated_operation<std::vector<edge::mcp::McpToolInfo>>(servers->gate(), std::move(spawning));
    auto listed = co_await std::move(running);
    Value tools = Value::array();
    // The reason goes to the log alone; to the page, a refusal looks the same as having no tools.
    if (!listed) {
        ZARN_LOG_WARN(common::logging::logger("zarn_edge_core::mcp"), "mcp: list_tools refused: {}", listed.error());
        co_return tools;
    }
    for (auto const& tool : *listed)
        tools.push_back(edge::mcp::tool_info_json(tool));
    co_return tools;
}

asio::awaitable<CommandResult> mcp_call_tool(std::shared_ptr<LocalMcpServers> servers, CommandRequest request)
{
    Value arguments = std::move(request.args.get<Value>("args"));
    // `refused` holds the outcome of the check and is false when the arguments were turned down.
    // Checking here, before the gate, means such a call neither takes a ticket nor reaches a
    // server.
    if (auto refused = edge::mcp::reject_secret_references(arguments); !refused)
        co_return std::unexpected(std::move(refused).error());
    // The lambda is mutable because it moves its captured strings and arguments into the spawned
    // call. It therefore serves a single invocation; a second would pass on moved-from values.
    std::function<common::async::JoinHandle<std::expected<edge::mcp::McpToolCallOutput, std::string>>(
        edge::mcp::LocalOperationTicket)>
        spawning
        = [servers, server = request.args.get<std::string>("server"), name = request.args.get<std::string>("name"),
              arguments = std::move(arguments)](edge::mcp::LocalOperationTicket ticket) mutable {
              return edge::mcp::spawn_local_tool_call(
                  servers, std::move(server), std::move(name), std::move(arguments), std::move(ticket));
          };
    auto running = edge::mcp::run_gated_operation<edge::mcp::McpToolCallOutput>(servers->gate(), std::move(spawning));
    auto called = co_await std::move(running);
    // Covers a call that could not be carried out. An error reported by the tool itself is a
    // successful call here and reaches the page as text.
    if (!called)
        co_return std::unexpected(std::move(called).error());
    co_return Value(mcp_call_tool_text(*called));
}

}

// Keeps the order of the rows it is given, so sorting is up to the source of the rows.
Value mcp_status_json(std::vector<edge::mcp::McpServerStatus> const& rows)
{
    Value status = Value::array();
    for (auto const& row : rows) {
        Value object = Value::object();
        object["id"] = row.id;
        object["running"] = row.running;
        // The member is present even without an error, as null, so a row has the same three keys
        // in either case.
        object["error"] = row.error ? Value(*row.error) : Value();
        status.push_back(std::move(object));
    }
    return status;
}

// With the error flag set, "disk full" becomes "error: disk full" and an empty text becomes just
// "error", without a dangling colon. Without the flag the text is returned unchanged, even when
// empty.
std::string mcp_call_tool_text(edge::mcp::McpToolCallOutput const& output)
{
    std::string text = edge::mcp::join_tool_result_text(output.content);
    if (!output.is_error)
        return text;
    if (text.empty())
        return "error";
    return "error: " + text;
}

// The lambdas share ownership of the servers, so the object lives as long as any registered body
// or running command holds it. The first failed registration ends the function with its error.
std::expected<void, std::string> register_mcp_commands(CommandBodies& bodies, std::shared_ptr<LocalMcpServers> servers)
{
    TRY(bodies.set_async("mcp_sync_servers",
        [servers](CommandRequest request) { return mcp_sync_servers(servers, std::move(request)); }));
    TRY(bodies.set_async("mcp_server_status", [servers](CommandRequest) { return mcp_server_status(servers); }));
    TRY(bodies.set_async("mcp_list_tools", [servers](CommandRequest) { return mcp_list_tools(servers); }));
    TRY(bodies.set_async(
        "mcp_call_tool", [servers](CommandRequest request) { return mcp_call_tool(servers, std::move(request)); }));
    return {};
}

}
