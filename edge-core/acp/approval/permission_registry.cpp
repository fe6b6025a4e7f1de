/*
 * Keeps the waiting permission requests in one map under one mutex. A request leaves by being
 * answered, taken, removed or cleared, and whoever moves its entry out of the map then owns the
 * sender. Destroying that sender unsent is what wakes the waiter without an answer.
 */
#include "edge-core/acp/approval/permission_registry.h"

#include "common/logging/logging.h"

#include <vector>

namespace zarn::edge::acp {

namespace {

auto& approval_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::approval");
    return log;
}

}

void PermissionRegistry::insert(std::string id, PendingPermission pending)
{
    std::lock_guard lock(mutex_);
    pending_.insert_or_assign(std::move(id), std::move(pending));
}

std::optional<PendingPermission> PermissionRegistry::take(std::string const& id)
{
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end())
        return std::nullopt;
    auto pending = std::move(found->second);
    pending_.erase(found);
    return pending;
}

bool PermissionRegistry::answer(std::string const& id, std::string option_id)
{
    // The entry is consumed before the turn is checked, so a second answer for the same id finds
    // nothing. When the turn is cancelled, returning drops the sender and the waiter wakes
    // unanswered.
    auto pending = take(id);
    if (!pending)
        return false;
    if (pending->turn && pending->turn->is_cancelled())
        return false;
    return pending->answer.send(std::move(option_id));
}

void PermissionRegistry::remove_turn(PermissionTurn const& turn)
{
    // Declared outside the locked block so that the senders are destroyed, and their waiters
    // woken, only after the mutex is released.
    std::vector<PendingPermission> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto entry = pending_.begin(); entry != pending_.end();) {
            if (entry->second.turn.get() == &turn) {
                removed.push_back(std::move(entry->second));
                entry = pending_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
}

void PermissionRegistry::remove(std::string const& id)
{
    std::optional<PendingPermission> removed = take(id);
}

std::size_t PermissionRegistry::clear()
{
    // Swapping empties the map in one step under the lock; the old entries die when the function
    // returns, after they are counted.
    std::unordered_map<std::string, PendingPermission> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(pending_);
    }
    return old.size();
}

std::size_t PermissionRegistry::size() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void clear_pending_permissions(PermissionRegistry& registry)
{
    auto const count = registry.clear();
    if (count > 0)
        ZARN_LOG_INFO(approval_log(),
            "acp: {} permission request(s) answered \"cancelled\" \u2014 the link to Zarn ended while they were "
            "waiting",
            count);
}

}
