// A running agent (AcpAgent) and the table of running agents (AgentTable), as far as the agent
// protocol needs them: the launch facts its identity is computed from, its connection, its process
// tree and the state of its retirement. Running agents come from an agent launcher that a host
// supplies; the desktop host supplies none. The agent sessions complete these types in place.
//
// Ownership: an AcpAgent is shared by handle (std::shared_ptr). AgentTable lives in an explicit
// services object (AgentServices), never in a global.
//
// Threads and locks: `process` is guarded by `process_lock` (an asynchronous lock held by the
// clean-up for its whole run and by each stop's own check); the table's entries by the table's
// lock. The two locks are never held together. `exit_status` has its own lock.
#pragma once

#include "common/async/async_mutex.h"
#include "edge-core/acp/agent/session_record.h"
#include "common/async/watch.h"
#include "edge-core/acp/profile/auth_provider.h"
#include "edge-core/acp/proto/acp_connection.h"
#include "platform/containment/process_tree.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::edge::acp {

struct AgentAuthProfile {
    AuthProvider provider = AuthProvider::Claude;
    std::optional<std::string> region {};
    std::filesystem::path directory {};
};

// The agent's permission policy as stored; the launcher maps the cloud's setting onto it.
enum class AgentPermissionPolicy {
    Deny,
    Allow,
    Ask,
};

// The launch facts the agent's identity is computed from.
struct AgentLaunch {
    std::string command {};
    std::vector<std::string> args {};
    std::filesystem::path cwd {};
    std::map<std::string, std::string> environment {};
    std::optional<std::string> profile_id {};
    std::optional<AgentAuthProfile> profile {};
    AgentPermissionPolicy permission = AgentPermissionPolicy::Deny;
    // A package name, a blank, a version.
    std::optional<std::string> adapter {};
};

// The clean-up's outcome as the exit-status channel holds it: nothing yet, retired, or a failure.
struct CleanupRetired {
    friend bool operator==(CleanupRetired, CleanupRetired) = default;
};
using CleanupOutcome = std::variant<std::monostate, CleanupRetired, std::string>;

// The exit-status channel: a single value every receiver sees the latest of. Publishing replaces
// the value and wakes every receiver; a value once published is never cleared.
class AgentExitStatus {
public:
    AgentExitStatus();

    // cleanup_result_publish.
    void publish(CleanupOutcome outcome);
    // Publishes only while nothing was published; returns whether it did.
    bool publish_if_empty(CleanupOutcome outcome);
    CleanupOutcome current() const;
    common::async::WatchReceiver<CleanupOutcome> subscribe() const;

private:
    // Serialises the senders.
    mutable std::mutex mutex_;
    common::async::WatchSender<CleanupOutcome> sender_;
};

class AcpAgent {
public:
    std::string id;
    std::uint64_t generation = 0;
    // Every session request goes through it; the stop closes it.
    std::unique_ptr<AcpConnection> connection;
    // The ids of the agent's "authMethods", for acp_error_with_auth_hint.
    std::vector<std::string> login_methods;
    AgentLaunch launch;
    std::optional<int> process_id;
    std::string instance;

    // The agent's lock: guards `sessions`. Held for short steps only; the journal's lock may be
    // taken inside it, never the other way round.
    mutable std::mutex lock;
    std::map<std::string, SessionRecord> sessions;
    // The turn journal of the agent's profile.
    std::shared_ptr<TurnJournal> journal;

    // Set once, by the first stop.
    std::atomic<bool> is_cleanup_started { false };
    common::async::AsyncMutex process_lock;
    // Guarded by process_lock; null for an agent without a process.
    std::unique_ptr<platform::ProcessTree> process;
    AgentExitStatus exit_status;
};

// What the retiring-process slot of a table entry says to do once the retirement succeeds.
enum class RetireMark {
    RemoveEntry,
    KeepEntry,
    // The automatic restart waits for the retirement; its record leaves with the slot.
    KeepForRestart,
};

struct RetiringProcess {
    RetireMark mark = RetireMark::KeepEntry;
    std::optional<std::string> failure {};
    std::shared_ptr<AcpAgent> agent {};
};

struct AgentTableEntry {
    std::optional<std::uint64_t> generation {};
    std::optional<RetiringProcess> retiring {};
    // "ACP agent stopping" while the cloud link stops it.
    std::optional<std::string> status_text {};
};

struct AgentTable {
    // Guards entries; never taken while an agent's process lock is held.
    common::async::AsyncMutex lock;
    std::map<std::string, AgentTableEntry> entries;
};

// The agent service's process-wide state, created at start-up and passed down.
struct AgentServices {
    AgentTable agents;
};

}
