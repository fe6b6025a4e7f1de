/*
 * Tracks whether a child's client has been shut down with the child confirmed gone. The first
 * clean-up request takes the service handle under a mutex and hands it to a detached task, which
 * cancels the loop, joins it and publishes success through a watch. Waiters observe that watch, so
 * giving up a wait does not stop the clean-up.
 */
#include "edge-core/mcp/mcp_generation.h"

#include "common/async/join_handle.h"
#include "common/async/timeout.h"
#include "common/logging/logging.h"

namespace zarn::edge::mcp {

namespace asio = boost::asio;

McpServerGeneration::McpServerGeneration(
    common::async::Executor executor, std::shared_ptr<std::atomic<bool>> closed_cleanly, McpClientService service)
    : executor_(std::move(executor))
    , cleaned_(common::async::make_watch<bool>(false).sender)
    , closed_cleanly_(std::move(closed_cleanly))
    , service_(std::move(service))
{
}

void McpServerGeneration::begin_cleanup()
{
    std::lock_guard lock(service_mutex_);
    if (!service_)
        return;
    McpClientService service = std::move(*service_);
    service_.reset();
    // shared_from_this keeps the generation alive until the task ends, so the object must be owned
    // by a shared_ptr.
    auto task = cleanup_task(shared_from_this(), std::move(service));
    common::async::spawn(executor_, std::move(task)).detach();
}

asio::awaitable<void> McpServerGeneration::cleanup_task(
    std::shared_ptr<McpServerGeneration> generation, McpClientService service)
{
    service.cancel();
    auto loop = service.take_loop();
    bool is_normal_end = true;
    if (loop) {
        // The join must come before closed_cleanly_ is read, since the loop sets that flag as its
        // last step.
        auto joined = co_await loop->join();
        is_normal_end = joined.has_value();
    }
    if (is_normal_end && generation->closed_cleanly_->load()) {
        generation->cleaned_.send(true);
        co_return;
    }
    ZARN_LOG_ERROR(common::logging::logger("zarn_edge_core::mcp::generation"),
        "mcp: child cleanup did not complete; output remains excluded");
}

asio::awaitable<void> McpServerGeneration::wait_cleanup()
{
    // Subscribed before the clean-up begins, so its change cannot be missed.
    auto receiver = cleaned_.subscribe();
    begin_cleanup();
    while (!receiver.borrow()) {
        auto changed = co_await receiver.changed();
        if (!changed)
            co_return;
    }
}

asio::awaitable<bool> McpServerGeneration::wait_cleanup_for(std::chrono::steady_clock::duration limit)
{
    auto waiting = wait_cleanup();
    auto bounded = co_await common::async::with_timeout(limit, std::move(waiting));
    co_return bounded.has_value() || is_clean();
}

bool McpServerGeneration::is_clean() const
{
    return cleaned_.borrow();
}

}
