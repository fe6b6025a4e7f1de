// The process-wide registry of agent permission requests that wait for the cloud's answer, keyed by
// the request's id (random 128-bit hex, so a late answer cannot land on a newer request).
//
// An entry holds the sending side of its waiting request's one-shot channel and the turn that
// raised it. Dropping an entry closes the channel, which wakes the waiting request without an
// answer; every way out of the registry (take, remove by turn, clear) drops the entry outside the
// lock. Held by AgentServices; every running agent and turn registration shares it.
//
// Threads: any thread; the mutex is held for one map operation, never across a wait. take() never
// blocks (the cloud link's own task calls it).
#pragma once

#include "common/async/one_shot.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zarn::edge::acp {

// The turn a waiting request belongs to, as far as the registry needs it: which one it is (by
// address) and whether it stopped.
class PermissionTurn {
public:
    virtual ~PermissionTurn() = default;
    virtual bool is_cancelled() const = 0;
};

struct PendingPermission {
    common::async::OneShotSender<std::string> answer;
    std::shared_ptr<PermissionTurn const> turn {};
};

class PermissionRegistry {
public:
    void insert(std::string id, PendingPermission pending);
    std::optional<PendingPermission> take(std::string const& id);
    // Hands the answer over unless the entry's turn was stopped; answers whether it was handed.
    bool answer(std::string const& id, std::string option_id);
    void remove_turn(PermissionTurn const& turn);
    void remove(std::string const& id);
    // Empties the registry; answers how many requests were waiting.
    std::size_t clear();
    std::size_t size() const;

private:
    // Guards pending_.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, PendingPermission> pending_;
};

// Every waiting request wakes without an answer (and is answered "cancelled"); logs their number
// when there were any.
void clear_pending_permissions(PermissionRegistry& registry);

}
