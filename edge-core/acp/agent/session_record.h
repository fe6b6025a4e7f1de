// The agent sessions' records that the prompt layer and the turn journal read and change: a native
// session's record (SessionRecord), a running turn's shared handle (TurnHandle) and event receiver
// (TurnEventSink), and the small helpers around them. The agent sessions complete these types in
// place (one definition each).
//
// Locks, in nesting order: a turn's dispatch-slot lock (TurnHandle::dispatch_lock), then the
// agent's lock (AcpAgent::lock, guarding its SessionRecords), then a journal's lock.
#pragma once

#include "common/async/watch.h"
#include "common/json/json_value.h"
#include "edge-core/acp/approval/permission_registry.h"
#include "edge-core/acp/record/session_dossier.h"
#include "edge-core/acp/record/session_usage.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::common {
class Clock;
}

namespace zarn::edge::acp {

class AcpAgent;
class TurnJournal;

// What a running turn hands to its event sink: the agent's session updates, the permission
// questions it asks and their outcomes.
struct SessionUpdateEvent {
    // The "update" object of the "session/update" notification, unchanged.
    common::json::Value update;
};

struct PermissionRequestEvent {
    std::string request_id;
    common::json::Value tool_call;
    common::json::Value options;
    std::uint64_t timeout_ms = 0;
};

struct PermissionOutcomeEvent {
    common::json::Value tool_call;
    common::json::Value options;
    std::string decision;
    std::string reason;
    std::optional<std::string> request_id {};
};

using TurnEvent = std::variant<SessionUpdateEvent, PermissionRequestEvent, PermissionOutcomeEvent>;

// The turn's event receiver, one per turn request, shared. It must not block: it is called on the
// agent connection's task.
struct TurnEventSink {
    std::function<void(TurnEvent const& event)> deliver {};
};

struct DispatchNotDispatched { };
struct DispatchDispatched {
    std::string session_id;
};
struct DispatchFinished { };
using DispatchSlot = std::variant<DispatchNotDispatched, DispatchDispatched, DispatchFinished>;

// What measures a turn's idleness: while `pause` is not 0 the idle deadline does not apply.
struct TurnActivity {
    std::uint64_t pause = 0;
    std::chrono::steady_clock::time_point last_activity {};
};

// The shared handle of one running turn: its stop flag and activity (both watched: every change
// wakes their watchers), its dispatch slot (the session the prompt went to, or finished), the
// session obtained for it and when a cancel was asked for.
class TurnHandle : public PermissionTurn {
public:
    TurnHandle();

    bool is_cancelled() const override { return is_cancelled_.load(); }
    common::async::WatchReceiver<bool> watch_stop() const;
    // Ends once the stop flag is set (at once if it is); never otherwise. Cancellable.
    boost::asio::awaitable<void> stopped() const;
    std::optional<std::int64_t> cancel_time_ms() const;
    std::optional<std::chrono::steady_clock::time_point> cancel_instant() const;

    TurnActivity activity() const;
    common::async::WatchReceiver<TurnActivity> watch_activity() const;
    // last activity := now.
    void renew_activity();
    // A wait that must not count as idleness starts / ends (the end renews the activity).
    void pause_activity();
    void resume_activity();

    void set_turn_session(std::string session_id);
    std::optional<std::string> turn_session() const;

    // The registration ended: the slot becomes finished and the stop flag is set.
    void finish();

    // The dispatch-slot lock guards `slot` and the cancel time; held by acp_send_prompt throughout.
    mutable std::mutex dispatch_lock;
    DispatchSlot slot {};

private:
    friend std::expected<void, std::string> request_turn_cancel(TurnHandle&, AcpAgent&, common::Clock const&);
    // Under dispatch_lock.
    void set_stopped();

    std::atomic<bool> is_cancelled_ { false };
    std::optional<std::int64_t> cancel_time_ms_ {};
    std::optional<std::chrono::steady_clock::time_point> cancel_instant_ {};
    common::async::WatchSender<bool> stop_;
    // Guards activity_ and its sender, and turn_session_.
    mutable std::mutex activity_mutex_;
    TurnActivity activity_ {};
    common::async::WatchSender<TurnActivity> activity_sender_;
    std::optional<std::string> turn_session_ {};
};

class TurnUpdateRelay;

struct ActiveTurn {
    std::shared_ptr<TurnUpdateRelay> relay;
    std::shared_ptr<TurnHandle> handle;
};

struct JournalReference {
    std::shared_ptr<TurnJournal> journal;
    std::string result_id;
};

// One native session id of an agent.
struct SessionRecord {
    // The session's directory list (session_directories).
    std::vector<std::filesystem::path> directories {};
    // The session's usage identity; absent while a session rebuilt from a dossier is not loaded yet.
    std::optional<SessionUsage> identity {};
    // The "configOptions" and "modes" the agent last reported.
    SessionConfig config {};
    std::optional<ActiveTurn> active_turn {};
    std::optional<JournalReference> journal_reference {};
};

// Under the agent's lock: when the session's active turn is this handle, releases its relay and its
// journal reference (the handle share stays). A missing record is ignored.
void clear_session_active_turn(AcpAgent& agent, std::string const& session_id, TurnHandle const& handle);

// A new session identity: "acp_session_identity_invalid: session ID must be 1..256 bytes".
std::expected<SessionUsage, std::string> validate_session_id(
    std::string const& session_id, std::optional<std::string> const& adapter);

// Fires the turn's cancellation once and, when the prompt went out, sends "session/cancel"; then
// withdraws the turn's waiting permission requests, which the agent is told are "cancelled".
std::expected<void, std::string> request_turn_cancel(TurnHandle& handle, AcpAgent& agent, common::Clock const& clock);

// The text after the first space of the agent's adapter string.
std::optional<std::string> agent_adapter_version(AcpAgent const& agent);

// The path as requested when it is an absolute path of an existing directory: "{label} {path} must be
// an absolute path", "{label} {path} does not exist".
std::expected<std::filesystem::path, std::string> resolve_session_directory(
    std::filesystem::path const& path, std::string_view label);
// Each path resolved as an "additional directory"; the first failure.
std::expected<std::vector<std::filesystem::path>, std::string> resolve_additional_directories(
    std::vector<std::filesystem::path> const& paths);

}
