/*
 * Looks names up in a route table and swaps in whole new tables, both under one mutex.
 */
#include "edge-core/ws/edge_tool_services.h"

#include <utility>

namespace zarn::edge {

std::optional<std::string> LocalRouteTable::server_for(std::string const& name) const
{
    std::lock_guard lock(mutex_);
    auto found = routes_.find(name);
    if (found == routes_.end())
        return std::nullopt;
    return found->second;
}

void LocalRouteTable::replace(std::map<std::string, std::string> routes)
{
    // Declared outside the locked block, so the old entries are freed after the mutex is released.
    std::map<std::string, std::string> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(routes_, std::move(routes));
    }
}

}
