/*
 * Holds the shared state of a running turn and the checks a session's identity and directories
 * pass. A TurnHandle keeps its dispatch slot and cancel times under one lock and its activity
 * under another, and publishes each change through a watch, so waiting coroutines wake without
 * polling. request_turn_cancel and finish both meet at the dispatch slot: whichever takes the lock
 * first decides whether a cancel still goes out. The remaining helpers return an error text
 * instead of throwing when an id or path is refused.
 */
#include "edge-core/acp/agent/session_record.h"

#include "common/async/sleep.h"
#include "common/crypto/random.h"
#include "common/files/path_text.h"
#include "common/time/clock.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/acp_prompt.h"
#include "edge-core/acp/approval/permission_registry.h"

#include <fmt/format.h>

#include <system_error>

namespace zarn::edge::acp {

namespace {

// Only the sender is kept, since watchers subscribe to it later.
template <typename T>
common::async::WatchSender<T> new_watch(T initial)
{
    auto watch = common::async::make_watch<T>(std::move(initial));
    return std::move(watch.sender);
}

}

// activity_ is declared before activity_sender_, so it is already set when the watch copies it as
// its first value. Swapping the two members would publish an uninitialised activity.
TurnHandle::TurnHandle()
    : stop_(new_watch<bool>(false))
    , activity_ { .pause = 0, .last_activity = std::chrono::steady_clock::now() }
    , activity_sender_(new_watch<TurnActivity>(activity_))
{
}

// Subscribing takes the same lock under which the stop flag is sent, so the two cannot overlap.
common::async::WatchReceiver<bool> TurnHandle::watch_stop() const
{
    std::lock_guard lock(dispatch_lock);
    return stop_.subscribe();
}

boost::asio::awaitable<void> TurnHandle::stopped() const
{
    auto stop = watch_stop();
    for (;;) {
        // The value is read before each wait, so a stop set before this call ends the coroutine at
        // once.
        if (stop.borrow_and_update())
            co_return;
        auto changed = co_await stop.changed();
        if (!changed) {
            // The handle owns the sender and the caller holds the handle, so this is not expected;
            // a closed watch is no stop, so keep waiting regardless.
            co_await common::async::sleep_for(std::chrono::hours(24));
        }
    }
}

std::optional<std::int64_t> TurnHandle::cancel_time_ms() const
{
    std::lock_guard lock(dispatch_lock);
    return cancel_time_ms_;
}

std::optional<std::chrono::steady_clock::time_point> TurnHandle::cancel_instant() const
{
    std::lock_guard lock(dispatch_lock);
    return cancel_instant_;
}

// The exchange lets only the first caller send, so watchers get one stop even when a cancel is
// followed by finish.
void TurnHandle::set_stopped()
{
    if (!is_cancelled_.exchange(true))
        stop_.send(true);
}

// A finished turn also reads as cancelled. cancel_time_ms tells the two apart: it stays empty
// unless request_turn_cancel got there first.
void TurnHandle::finish()
{
    std::lock_guard lock(dispatch_lock);
    slot = DispatchFinished {};
    set_stopped();
}

TurnActivity TurnHandle::activity() const
{
    std::lock_guard lock(activity_mutex_);
    return activity_;
}

common::async::WatchReceiver<TurnActivity> TurnHandle::watch_activity() const
{
    std::lock_guard lock(activity_mutex_);
    return activity_sender_.subscribe();
}

// The send stays under the lock, so watchers receive the activities in the order they were made.
void TurnHandle::renew_activity()
{
    std::lock_guard lock(activity_mutex_);
    activity_.last_activity = std::chrono::steady_clock::now();
    activity_sender_.send(activity_);
}

// Pauses are counted, not flagged: after two pauses, one resume leaves the count at 1 and the idle
// deadline still off.
void TurnHandle::pause_activity()
{
    std::lock_guard lock(activity_mutex_);
    ++activity_.pause;
    activity_sender_.send(activity_);
}

void TurnHandle::resume_activity()
{
    std::lock_guard lock(activity_mutex_);
    // The count is unsigned, so an unmatched resume must not take it below 0, where it would wrap
    // to a huge value and hold the deadline off.
    if (activity_.pause > 0)
        --activity_.pause;
    activity_.last_activity = std::chrono::steady_clock::now();
    activity_sender_.send(activity_);
}

void TurnHandle::set_turn_session(std::string session_id)
{
    std::lock_guard lock(activity_mutex_);
    turn_session_ = std::move(session_id);
}

std::optional<std::string> TurnHandle::turn_session() const
{
    std::lock_guard lock(activity_mutex_);
    return turn_session_;
}

void clear_session_active_turn(AcpAgent& agent, std::string const& session_id, TurnHandle const& handle)
{
    std::lock_guard lock(agent.lock);
    auto found = agent.session_records.find(session_id);
    if (found == agent.session_records.end())
        return;
    SessionRecord& record = found->second;
    // Comparing the handle keeps a late clean-up of an earlier turn from releasing the relay of a
    // newer turn on the same session.
    if (record.active_turn && record.active_turn->handle.get() == &handle) {
        record.active_turn->relay.reset();
        record.journal_reference.reset();
    }
}

std::expected<SessionUsage, std::string> validate_session_id(
    std::string const& session_id, std::optional<std::string> const& adapter)
{
    // The length counts bytes, not characters: 256 pass, 257 are refused.
    if (session_id.empty() || session_id.size() > 256)
        return std::unexpected(std::string("acp_session_identity_invalid: session ID must be 1..256 bytes"));
    auto epoch = common::crypto::random_hex_id(16);
    if (!epoch)
        return std::unexpected(epoch.error());
    SessionUsage usage { .session_id = session_id, .session_epoch = std::move(*epoch) };
    // An adapter text that is empty or longer than 1024 bytes is left out of the usage; it does
    // not fail the session.
    if (adapter && !adapter->empty() && adapter->size() <= 1024)
        usage.adapter_info = *adapter;
    return usage;
}

std::expected<void, std::string> request_turn_cancel(TurnHandle& handle, AcpAgent& agent, common::Clock const& clock)
{
    std::expected<void, std::string> sent;
    {
        std::lock_guard lock(handle.dispatch_lock);
        // A second cancel, or one after the turn finished, succeeds without sending anything and
        // keeps the first cancel's times.
        if (std::holds_alternative<DispatchFinished>(handle.slot) || handle.is_cancelled_.load())
            return {};
        handle.cancel_time_ms_ = clock.now_unix_ms();
        handle.cancel_instant_ = std::chrono::steady_clock::now();
        handle.set_stopped();
        // acp_send_prompt holds the same lock, so the slot cannot change between this check and
        // the send. A turn whose prompt has not gone out gets just the stop flag.
        if (auto const* dispatched = std::get_if<DispatchDispatched>(&handle.slot)) {
            SessionRefParams params { .session_id = std::make_shared<std::string const>(dispatched->session_id) };
            sent = acp_send_cancel(*agent.connection, params);
        }
    }
    // The stop flag is set, so the requests that wake here are answered "cancelled" at once rather
    // than when the turn ends.
    if (agent.environment.permissions)
        agent.environment.permissions->remove_turn(handle);
    // A failed send is reported, but the turn stays cancelled and its permission requests are
    // withdrawn all the same.
    return sent;
}

// Everything after the first space counts, so "name 1.2 beta" gives "1.2 beta"; without a space
// there is no version.
std::optional<std::string> agent_adapter_version(AcpAgent const& agent)
{
    if (!agent.launch.adapter)
        return std::nullopt;
    auto const space = agent.launch.adapter->find(' ');
    if (space == std::string::npos)
        return std::nullopt;
    return agent.launch.adapter->substr(space + 1);
}

std::expected<std::filesystem::path, std::string> resolve_session_directory(
    std::filesystem::path const& path, std::string_view label)
{
    if (!path.is_absolute())
        return std::unexpected(fmt::format("{} {} must be an absolute path", label, common::files::path_text(path)));
    std::error_code error;
    // The error code form does not throw. A regular file or a path that cannot be examined also
    // ends here and gets the same text.
    if (!std::filesystem::is_directory(path, error))
        return std::unexpected(fmt::format("{} {} does not exist", label, common::files::path_text(path)));
    return path;
}

// All or nothing: one bad path discards those already resolved. Order and duplicates are kept, and
// an empty list gives an empty list.
std::expected<std::vector<std::filesystem::path>, std::string> resolve_additional_directories(
    std::vector<std::filesystem::path> const& paths)
{
    std::vector<std::filesystem::path> resolved;
    for (auto const& path : paths) {
        auto checked = resolve_session_directory(path, "additional directory");
        if (!checked)
            return std::unexpected(checked.error());
        resolved.push_back(std::move(*checked));
    }
    return resolved;
}

}
