// The cloud's MCP requests that run on one connection: the set of their tasks and a map from a
// request's key (its JSON-RPC "id", see mcp_request_key) to the abort handle of its task.
//
// The socket loop makes an empty table for each connection, lends it to the router with every text
// frame and hands it to abort_active_mcp_requests when the connection ends.
//
// Threads: the table is touched only on the socket loop's task (the router runs there), so it has
// no lock. The abort handles may be aborted from there only.
#pragma once

#include "common/async/join_handle.h"
#include "common/json/json_fwd.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::edge {

// Shared by the table's set and its map; abort() cancels the request's task where it waits.
using McpAbortHandle = std::shared_ptr<common::async::JoinHandle<void>>;

class McpRequestTable {
public:
    McpRequestTable() = default;
    McpRequestTable(McpRequestTable&&) noexcept = default;
    McpRequestTable& operator=(McpRequestTable&&) noexcept = default;

    // Tasks not yet taken out of the set, finished or not.
    std::size_t task_count() const { return tasks_.size(); }
    // Adds a started request task to the set.
    void add_task(McpAbortHandle task);
    // Takes every finished task out of the set, discarding its outcome.
    void take_finished_tasks();

    // The map of active requests.
    bool has_active_mcp_request(std::string const& key) const;
    // Returns the handle the key had before, if any.
    std::optional<McpAbortHandle> insert_active_mcp_request(std::string key, McpAbortHandle handle);
    std::optional<McpAbortHandle> remove_active_mcp_request(std::string const& key);
    // Drops every entry whose task has completed.
    void prune_finished_mcp_requests();

    // Aborts every task still in the set and empties the table.
    void abort_all();

private:
    std::vector<McpAbortHandle> tasks_;
    std::map<std::string, McpAbortHandle> active_;
};

// The key of a request id: a JSON integer gives its decimal text; a JSON string of at most 256
// bytes gives its compact JSON text, quotation marks and escapes included (so 7 and "7" differ);
// anything else, or no id, gives none.
std::optional<std::string> mcp_request_key(common::json::Value const* id);

// Ends a connection's MCP requests: aborts every request task still in the table, then calls
// `close_protected_browser` (when set), which starts the closing of the protected-browser session
// without waiting for it.
void abort_active_mcp_requests(McpRequestTable table, std::function<void()> const& close_protected_browser);

}
