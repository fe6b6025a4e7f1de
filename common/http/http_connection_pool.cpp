/*
 * Keeps idle lanes as a stack and one lazily made multi handle, both behind one mutex and both
 * given the same idle limit.
 */
#include "common/http/http_connection_pool.h"

#include "common/http/http_idle_lane.h"
#include "common/http/http_multi.h"

namespace zarn::common::http {

HttpConnectionPool::HttpConnectionPool(std::size_t max_idle)
    : max_idle_(max_idle)
{
}

HttpConnectionPool::~HttpConnectionPool() = default;

std::size_t HttpConnectionPool::idle_count() const
{
    // Copied out under the lock, so the handle is asked for its count after unlocking and stays
    // alive meanwhile.
    std::shared_ptr<HttpMulti> multi;
    std::size_t lanes = 0;
    {
        std::lock_guard lock(mutex_);
        multi = multi_;
        lanes = idle_.size();
    }
    return lanes + (multi ? multi->idle_handle_count() : 0);
}

std::shared_ptr<HttpMulti> HttpConnectionPool::multi(boost::asio::any_io_executor const& executor)
{
    // Held across check and creation, so two simultaneous first callers cannot make two handles.
    // Later calls ignore `executor`.
    std::lock_guard lock(mutex_);
    if (!multi_)
        multi_ = std::make_shared<HttpMulti>(executor, max_idle_);
    return multi_;
}

std::unique_ptr<IdleLane> HttpConnectionPool::take()
{
    std::lock_guard lock(mutex_);
    if (idle_.empty())
        return nullptr;
    auto lane = std::move(idle_.back());
    idle_.pop_back();
    return lane;
}

void HttpConnectionPool::give(std::unique_ptr<IdleLane> lane)
{
    // Declared before the lock's scope so that a surplus lane is destroyed after unlocking. With a
    // limit of 0 that is every lane.
    std::unique_ptr<IdleLane> closed;
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < max_idle_) {
            idle_.push_back(std::move(lane));
            return;
        }
        closed = std::move(lane);
    }
    // Closed outside the lock: closing a TLS connection writes to the peer.
}

}
