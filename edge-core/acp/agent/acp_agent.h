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
//
// Lock order of the sessions: `running_agents` before the agent table; an agent's session table
// (`sessions`, asynchronous) before the journal's lock, an OpenedSession's own locks and the
// agent's record lock (`lock`), taken one at a time inside it. Blocking locks are never held across
// a wait.
#pragma once

#include "common/async/async_mutex.h"
#include "common/async/executor.h"
#include "common/async/semaphore.h"
#include "common/async/watch.h"
#include "edge-core/acp/agent/agent_session_timings.h"
#include "edge-core/acp/agent/session_record.h"
#include "edge-core/acp/profile/auth_provider.h"
#include "edge-core/acp/proto/acp_connection.h"
#include "platform/containment/process_tree.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

class AgentSession;
struct TurnLists;

// What the agent process last said about itself: its last standard-error line (cut to 1 KiB on a
// character boundary) and how its process ended. with_agent_diagnostics prefers the first.
struct AgentDiagnostics {
    // Guards the two texts; held for a copy only.
    mutable std::mutex mutex;
    std::optional<std::string> last_stderr_line {};
    std::optional<std::string> exit_report {};
};

struct PromptCapabilities {
    bool image = false;
    bool audio = false;
    bool embedded_context = false;
};

// Where the native usage scan looks for usage that the agent does not report.
struct NativeUsageSource {
    AuthProvider provider = AuthProvider::Claude;
    std::filesystem::path folder {};
};

// The session table: conversation key to the conversation's AgentSession, at most 128 entries.
struct SessionTable {
    common::async::AsyncMutex lock;
    // Guarded by `lock`.
    std::unordered_map<std::string, std::shared_ptr<AgentSession>> entries;
};

class AcpAgent {
public:
    AcpAgent();

    std::string id;
    std::string name;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point started_at {};
    std::uint32_t restart_attempt = 0;
    // What every session task of this agent takes from the process: where tasks run, timings,
    // the slots of other subsystems and the shared limiters (agent_session_timings.h).
    AgentSessionEnvironment environment {};
    // Every session request goes through it; the stop closes it.
    std::unique_ptr<AcpConnection> connection;
    // The ids of the agent's "authMethods", for acp_error_with_auth_hint.
    std::vector<std::string> login_methods;
    AgentLaunch launch;
    std::optional<int> process_id;
    std::string instance;
    bool supports_load_session = false;
    bool supports_close_session = false;
    PromptCapabilities prompt_capabilities {};
    AgentDiagnostics diagnostics;

    // The adapter text: the agent's name, a blank and its version, as the agent reported them.
    std::optional<std::string> const& agent_info() const { return launch.adapter; }
    // Set while the agent's process is being stopped.
    bool is_stopping() const { return is_cleanup_started.load(); }

    // Turn durations and the sizes of the limiters, set where the agent is made.
    std::chrono::milliseconds idle_timeout { std::chrono::seconds(900) };
    std::chrono::milliseconds hard_timeout { std::chrono::seconds(14400) };
    std::chrono::milliseconds cancel_grace { std::chrono::seconds(10) };
    std::optional<NativeUsageSource> native_usage_source {};
    std::shared_ptr<common::async::Semaphore> preparation_limit = std::make_shared<common::async::Semaphore>(16);
    std::shared_ptr<common::async::Semaphore> opening_limit = std::make_shared<common::async::Semaphore>(16);
    std::shared_ptr<common::async::Semaphore> management_limit = std::make_shared<common::async::Semaphore>(16);
    std::shared_ptr<common::async::Semaphore> parallelism_limit {};
    // The turns the launch allows at once (parallelism_limit's permits); none: unlimited.
    std::optional<std::uint32_t> parallelism {};

    SessionTable sessions;
    // The running turns by conversation (turn_records.h).
    std::shared_ptr<TurnLists> turns;
    // Held by the "acp_request" handler from its journal checks to the start of the turn.
    std::mutex admission_lock;

    // The agent's record lock: guards `session_records` and `last_session_config`. Held for short
    // steps only; the journal's lock may be taken inside it, never the other way round.
    mutable std::mutex lock;
    std::map<std::string, SessionRecord> session_records;
    std::optional<SessionConfig> last_session_config;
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

// What a later restart of a stale agent needs (stale_agent_stop.h).
struct RestartPlan {
    AgentLaunch launch {};
    std::chrono::steady_clock::time_point started_at {};
    // 1 to 4.
    std::uint32_t restart_attempt = 1;
    std::chrono::steady_clock::time_point restart_at {};
};

struct AgentTableEntry {
    std::optional<std::uint64_t> generation {};
    std::optional<RetiringProcess> retiring {};
    // "ACP agent stopping" while the cloud link stops it; why a stale agent was stopped.
    std::optional<std::string> status_text {};
    std::optional<RestartPlan> restart_plan {};
};

struct AgentTable {
    // Guards entries; never taken while an agent's process lock is held.
    common::async::AsyncMutex lock;
    std::map<std::string, AgentTableEntry> entries;
};

// The agent service's process-wide state, created at start-up and passed down.
// The registry of running agents: agent id to the running agent. Only a host puts agents in; the
// stale stop and the cloud link's refusal take them out.
struct RunningAgents {
    // Taken before the agent table's lock, never after it.
    common::async::AsyncMutex lock;
    std::unordered_map<std::string, std::shared_ptr<AcpAgent>> agents;
};

struct AgentServices {
    explicit AgentServices(AgentSessionTimings timings = {});

    AgentTable agents;
    RunningAgents running_agents;
    // One stop_all_agents at a time.
    common::async::AsyncMutex stop_all_lock;
    AgentSessionTimings timings;
    AgentSessionLimits limits {};
    // Filled by the agent profiles; empty until then (a profile check then fails, never passes).
    ProfileDirectoryCheck check_profile_directory {};
    NativeUsageScan native_usage_scan {};
    // At most 4 native usage scans in the whole process.
    std::shared_ptr<common::async::Semaphore> native_usage_limit;
    // The permission requests that wait for the cloud's answer.
    std::shared_ptr<PermissionRegistry> permissions;
    std::shared_ptr<common::Clock const> clock;

    // What an agent made now takes from the process; the services must outlive the agent.
    AgentSessionEnvironment session_environment(
        common::async::Executor executor, common::async::Executor blocking_executor);
};

}
