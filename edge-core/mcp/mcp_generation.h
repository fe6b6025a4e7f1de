// McpServerGeneration: the clean-up state of one started child, shared by everything that may
// have to wait until that child is gone for certain (the running-server entry, snapshots, lookups,
// retirements, stops, the shutdown at exit).
//
// States: Running (the service handle is held) → Cleaning (the clean-up task took it) → Clean
// (the loop ended normally and its transport close saw the child gone), or Excluded (the loop
// task failed, or the close could not confirm the child's end) for the rest of the process's life,
// with the error line "mcp: child cleanup did not complete; output remains excluded" (target
// zarn_edge_core::mcp::generation) written once.
//
// begin_cleanup() starts the one clean-up task (later calls do nothing); wait_cleanup() begins it
// too and completes once the generation is Clean, never for an Excluded one, so callers bound it
// (wait_cleanup_for). Releasing the last reference to a generation still Running cancels its
// service loop, which closes its transport by itself.
//
// Threads: every member may be called from any thread; the waits from tasks on the runtime.
#pragma once

#include "common/async/executor.h"
#include "common/async/watch.h"
#include "edge-core/mcp/mcp_client.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace zarn::edge::mcp {

class McpServerGeneration : public std::enable_shared_from_this<McpServerGeneration> {
public:
    // `closed_cleanly` is the cell the service's transport sets; `executor` runs the clean-up task.
    McpServerGeneration(
        common::async::Executor executor, std::shared_ptr<std::atomic<bool>> closed_cleanly, McpClientService service);
    McpServerGeneration(McpServerGeneration const&) = delete;
    McpServerGeneration& operator=(McpServerGeneration const&) = delete;

    void begin_cleanup();
    boost::asio::awaitable<void> wait_cleanup();
    // wait_cleanup() bounded by `limit`: whether the clean-up completed. A clean-up that completes
    // at the deadline counts as completed.
    boost::asio::awaitable<bool> wait_cleanup_for(std::chrono::steady_clock::duration limit);

    bool is_clean() const;

private:
    static boost::asio::awaitable<void> cleanup_task(
        std::shared_ptr<McpServerGeneration> generation, McpClientService service);

    common::async::Executor executor_;
    common::async::WatchSender<bool> cleaned_;
    std::shared_ptr<std::atomic<bool>> closed_cleanly_;
    // Guards service_: held for the take and the spawn only.
    std::mutex service_mutex_;
    std::optional<McpClientService> service_;
};

}
