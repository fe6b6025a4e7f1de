// The agent sessions' records that the prompt layer and the turn journal read and change: a native
// session's record (SessionRecord), a running turn's shared handle (TurnHandle) and event receiver
// (TurnEventSink), and the small helpers around them. The agent sessions complete these types in
// place (one definition each).
//
// Locks, in nesting order: a turn's dispatch-slot lock (TurnHandle::dispatch_lock), then the
// agent's lock (AcpAgent::lock, guarding its SessionRecords), then a journal's lock.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/record/session_usage.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::common {
class Clock;
}

namespace zarn::edge::acp {

class AcpAgent;
class TurnJournal;

// The running turn's event receiver, stored as its session's active turn so that what the agent
// sends about the session reaches the turn.
struct TurnEventSink {
    std::function<void(common::json::Value const& update)> deliver {};
};

struct DispatchNotDispatched { };
struct DispatchDispatched {
    std::string session_id;
};
struct DispatchFinished { };
using DispatchSlot = std::variant<DispatchNotDispatched, DispatchDispatched, DispatchFinished>;

// The shared handle of one running turn.
class TurnHandle {
public:
    bool is_cancelled() const { return is_cancelled_.load(); }
    std::optional<std::int64_t> cancel_time_ms() const;

    // The dispatch-slot lock guards `slot` and the cancel time; held by acp_send_prompt throughout.
    mutable std::mutex dispatch_lock;
    DispatchSlot slot {};

private:
    friend std::expected<void, std::string> request_turn_cancel(TurnHandle&, AcpAgent&, common::Clock const&);
    std::atomic<bool> is_cancelled_ { false };
    std::optional<std::int64_t> cancel_time_ms_ {};
};

struct ActiveTurn {
    TurnEventSink sink;
    std::shared_ptr<TurnHandle> handle;
};

struct JournalReference {
    std::shared_ptr<TurnJournal> journal;
    std::string result_id;
};

// One native session id of an agent.
struct SessionRecord {
    std::optional<SessionUsage> identity {};
    // The "configOptions" the agent last reported.
    common::json::Value config_options {};
    std::optional<ActiveTurn> active_turn {};
    std::optional<JournalReference> journal_reference {};
};

// Under the agent's lock: when the session's active turn is this handle, releases its event sink
// and its journal reference (the handle share stays). A missing record is ignored.
void clear_session_active_turn(AcpAgent& agent, std::string const& session_id, TurnHandle const& handle);

// A new session identity: "acp_session_identity_invalid: session ID must be 1..256 bytes".
std::expected<SessionUsage, std::string> validate_session_id(std::string const& session_id, std::optional<std::string> const& adapter);

// Fires the turn's cancellation once and, when the prompt went out, sends "session/cancel".
std::expected<void, std::string> request_turn_cancel(TurnHandle& handle, AcpAgent& agent, common::Clock const& clock);

// The text after the first space of the agent's adapter string.
std::optional<std::string> agent_adapter_version(AcpAgent const& agent);

// The path as requested when it is an absolute path of an existing directory: "{label} {path} must be
// an absolute path", "{label} {path} does not exist".
std::expected<std::filesystem::path, std::string> resolve_session_directory(std::filesystem::path const& path, std::string_view label);

}
