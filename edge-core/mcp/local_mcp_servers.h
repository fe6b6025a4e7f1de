// LocalMcpServers: the user's local MCP servers in one process-wide object that start-up creates
// and passes down (ProgramServices). It holds the three tables, each behind its own async mutex
// (one holder at a time, reads included, never across a start, a request or a wait except at exit):
//   running_servers      id → McpRunningServer        the started servers
//   server_errors        id → text                    the last failed start
//   server_tool_filters  id → ServerToolFilter        the tags and tools per server (for the edge
//                                                     tool server's listing)
// and the output gate with the local operation permits (local_operation_gate.h).
//
// sync_servers() brings the running children in line with the pushed list, one server after the
// other; overlapping synchronisations are serialised. A server started with unchanged launch settings keeps
// running (even when its child has ended meanwhile); a changed one is stopped ("restart") and
// started again; one that left the list is stopped ("remove"). Failed starts are recorded in
// server_errors and logged; the synchronisation itself never fails.
//
// The operations skip the protected-browser driver (an entry whose launch settings carry a protected-browser
// part): it is in no listing and no lookup. A listing gives each server listing_timeout, a call or
// read call_timeout; past it the server is retired: taken out of running_servers and waited for
// (at most retire_wait) until its child is cleaned up. Errors of a call or read begin with
// "call '{tool}'" or "read '{uri}'":
//   "MCP tool executor is unavailable"        no running server under the id (or the driver's)
//   "call '{}': timed out after {}"           the server was retired
//   "call '{}': {}"                           the server's error or the transport's
//   "invalid MCP tool result" / "invalid MCP resource result"
//
// Log lines (target zarn_edge_core::mcp) name servers by their display name and never carry tool
// arguments, results or environment values.
//
// Threads: every operation from any task on the runtime; the object outlives them (start-up owns
// it; a shared_ptr keeps it alive for gated tasks).
#pragma once

#include "common/async/async_mutex.h"
#include "common/json/json_value.h"
#include "edge-core/mcp/local_operation_gate.h"
#include "edge-core/mcp/mcp_launch.h"
#include "edge-core/mcp/mcp_peer_operations.h"
#include "edge-core/mcp/mcp_server_config.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::mcp {

inline constexpr std::string_view mcp_executor_unavailable = "MCP tool executor is unavailable";

struct McpServerSnapshot {
    std::string id;
    std::string name;
    McpPeer peer;
    std::shared_ptr<McpServerGeneration> generation;
};

struct McpServerLookup {
    McpPeer peer;
    std::shared_ptr<McpServerGeneration> generation;
    // The driver's private value channel; null for ordinary servers.
    std::shared_ptr<PrivateBrowserChannel> channel = nullptr;
};

struct McpServerStatus {
    std::string id;
    bool running = false;
    std::optional<std::string> error;

    bool operator==(McpServerStatus const&) const = default;
};

class LocalMcpServers : public std::enable_shared_from_this<LocalMcpServers> {
public:
    explicit LocalMcpServers(McpLaunchServices services);
    LocalMcpServers(LocalMcpServers const&) = delete;
    LocalMcpServers& operator=(LocalMcpServers const&) = delete;

    McpTimings const& timings() const { return services_.timings; }
    LocalOperationGate& gate() { return gate_; }
    common::async::Runtime& runtime() { return *services_.runtime; }

    boost::asio::awaitable<void> sync_servers(std::vector<McpServerConfig> configs);
    boost::asio::awaitable<void> stop_server(std::string id, std::string reason);

    boost::asio::awaitable<std::vector<McpServerSnapshot>> snapshot_servers();
    boost::asio::awaitable<std::vector<McpToolInfo>> list_tools_all();
    boost::asio::awaitable<std::vector<McpResourceInfo>> list_resources_all();
    boost::asio::awaitable<std::expected<McpServerLookup, std::string>> lookup_server(std::string id);
    boost::asio::awaitable<std::expected<McpToolCallOutput, std::string>> call_tool_on(
        std::string id, std::string tool, common::json::Value arguments);
    boost::asio::awaitable<std::expected<common::json::Value, std::string>> read_resource_on(
        std::string id, std::string uri);
    // Takes the entry out when it still holds this very generation, then waits (at most
    // retire_wait) for the generation's clean-up. Whether the clean-up completed.
    boost::asio::awaitable<bool> retire_generation(std::string id, std::shared_ptr<McpServerGeneration> generation);

    // Rows sorted by id, each id once.
    boost::asio::awaitable<std::vector<McpServerStatus>> server_status();
    boost::asio::awaitable<std::map<std::string, ServerToolFilter>> tool_filters();
    // The protected-browser driver's entry, for the edge tool server's executor.
    boost::asio::awaitable<std::optional<McpServerLookup>> lookup_protected_browser(std::string id);

    // Drains running_servers holding its mutex throughout, giving each server stop_wait.
    boost::asio::awaitable<void> shutdown_all();

private:
    boost::asio::awaitable<std::expected<McpRunningServer, std::string>> start_server(
        std::string id, McpServerConfig config);

    McpLaunchServices services_;
    LocalOperationGate gate_;
    // Serialises whole synchronisations (nothing relies on their interleaving).
    common::async::AsyncMutex sync_mutex_;
    // Guards running_;
    common::async::AsyncMutex running_mutex_;
    std::map<std::string, McpRunningServer> running_;
    // Guards errors_.
    common::async::AsyncMutex errors_mutex_;
    std::map<std::string, std::string> errors_;
    // Guards filters_.
    common::async::AsyncMutex filters_mutex_;
    std::map<std::string, ServerToolFilter> filters_;
};

// Gated tasks for the local operations: each runs as a task of its own that holds `ticket`.
common::async::JoinHandle<std::expected<std::vector<McpToolInfo>, std::string>> spawn_local_tools_list(
    std::shared_ptr<LocalMcpServers> servers, LocalOperationTicket ticket);
common::async::JoinHandle<std::expected<McpToolCallOutput, std::string>> spawn_local_tool_call(
    std::shared_ptr<LocalMcpServers> servers, std::string id, std::string tool, common::json::Value arguments,
    LocalOperationTicket ticket);

// Runs the shutdown to its end on the calling thread (the exit path), which must not be a runtime
// worker.
std::expected<void, std::string> block_on_mcp_shutdown(LocalMcpServers& servers);

}
