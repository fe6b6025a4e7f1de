#include "common/http/http_connection_pool.h"

#include "common/http/http_idle_lane.h"

namespace zarn::common::http {

HttpConnectionPool::HttpConnectionPool(std::size_t max_idle)
    : max_idle_(max_idle)
{
}

HttpConnectionPool::~HttpConnectionPool() = default;

std::size_t HttpConnectionPool::idle_count() const
{
    std::lock_guard lock(mutex_);
    return idle_.size();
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
