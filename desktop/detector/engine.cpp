/*
 * Decides from microphone changes and window scans when a meeting starts and ends, and announces
 * it through EngineHooks. run_detector_engine serves two inputs: a value from ActivityChannel goes
 * to handle_activity, and a deadline that has passed goes to handle_deadline, which calls
 * try_confirm for the confirmation attempts. Both methods update state_, and deadline() reads from
 * it how long the loop may wait next. state_ has no lock and belongs to the engine's thread; the
 * channel is what other threads may touch.
 */
#include "desktop/detector/engine.h"

#include <fmt/format.h>

#include "common/json/json_value.h"
#include "common/time/clock.h"
#include "desktop/native_texts/native_texts.h"

namespace zarn::desktop::detector {

namespace {

// Merges several lambdas into one visitor. std::visit then refuses to compile when a state has no
// matching lambda.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}

std::string_view detector_state_name(DetectorState const& state)
{
    return std::visit(Overloaded {
                          [](Idle const&) { return std::string_view("Idle"); },
                          [](Arming const&) { return std::string_view("Arming"); },
                          [](Confirming const&) { return std::string_view("Confirming"); },
                          [](InMeeting const&) { return std::string_view("InMeeting"); },
                          [](Cooling const&) { return std::string_view("Cooling"); },
                      },
        state);
}

DetectorEngine::DetectorEngine(EngineHooks hooks, std::shared_ptr<common::Clock const> clock, DetectorTimings timings)
    : hooks_(std::move(hooks))
    , clock_(std::move(clock))
    , timings_(timings)
{
}

// Unlike the visitors, this chain and handle_deadline() still compile without a branch for a new
// state; a deadline left out here would never wake the loop.
std::optional<std::chrono::steady_clock::time_point> DetectorEngine::deadline() const
{
    if (auto const* arming = std::get_if<Arming>(&state_))
        return arming->deadline;
    if (auto const* confirming = std::get_if<Confirming>(&state_))
        return confirming->deadline;
    if (auto const* cooling = std::get_if<Cooling>(&state_))
        return cooling->deadline;
    return std::nullopt;
}

void DetectorEngine::debug(std::string_view message) const
{
    if (hooks_.debug_log)
        hooks_.debug_log(message);
}

bool DetectorEngine::recording_active() const
{
    return hooks_.is_recording_active && hooks_.is_recording_active();
}

void DetectorEngine::handle_activity(bool active)
{
    debug(fmt::format("on_mic active={} from={}", active, detector_state_name(state_)));
    auto const now = clock_->steady_now();
    // The lambdas return the next state by value, so the references into state_ are done with
    // before the assignment overwrites it.
    state_ = std::visit(Overloaded {
                            [&](Idle const&) -> DetectorState {
                                if (active)
                                    return Arming { now + timings_.arming_delay };
                                return Idle {};
                            },
                            [&](Arming const& arming) -> DetectorState {
                                // A repeated mic-on keeps the first deadline instead of pushing
                                // the confirmation back.
                                if (active)
                                    return arming;
                                return Idle {};
                            },
                            [&](Confirming const& confirming) -> DetectorState {
                                if (active)
                                    return confirming;
                                return Idle {};
                            },
                            [&](InMeeting const& meeting) -> DetectorState {
                                if (active)
                                    return meeting;
                                // The flag travels through Cooling and back, so "meeting:ended"
                                // goes out only for a meeting that was announced, and a short
                                // microphone pause does not announce it twice.
                                return Cooling { meeting.notified, now + timings_.cooling_period };
                            },
                            [&](Cooling const& cooling) -> DetectorState {
                                if (active)
                                    return InMeeting { cooling.notified };
                                return cooling;
                            },
                        },
        state_);
}

// The loop calls this again at once while deadline() lies in the past, so each branch has to move
// on to a state with a new deadline or with none.
void DetectorEngine::handle_deadline()
{
    if (std::holds_alternative<Arming>(state_)) {
        state_ = try_confirm(1);
    } else if (auto const* confirming = std::get_if<Confirming>(&state_)) {
        state_ = try_confirm(confirming->attempt + 1);
    } else if (auto const* cooling = std::get_if<Cooling>(&state_)) {
        bool const notified = cooling->notified;
        debug(fmt::format("cooling elapsed → Ended (notified={})", notified));
        if (notified)
            emit_meeting_event(std::nullopt);
        state_ = Idle {};
    }
}

// Only returns the next state; the caller stores it. An empty scan hook counts as no window found.
DetectorState DetectorEngine::try_confirm(std::uint32_t attempt)
{
    // A recording of this program keeps the microphone busy; it is never announced.
    if (recording_active()) {
        debug(fmt::format("try_confirm attempt={}: is_recording → no prompt", attempt));
        return InMeeting { false };
    }
    auto found = hooks_.scan_meeting_windows ? hooks_.scan_meeting_windows() : std::nullopt;
    if (!found) {
        debug(fmt::format("try_confirm attempt={}: no meeting window → retry", attempt));
        // With the default timings, scans that find nothing run 2, 3, 4 and 5 s after mic-on. At
        // the fourth, 4 < 4 is false, so the engine settles in InMeeting unannounced and stops
        // scanning until the microphone has gone idle.
        if (attempt < timings_.confirmation_attempts)
            return Confirming { attempt, clock_->steady_now() + timings_.attempt_interval };
        return InMeeting { false };
    }
    // Linux has no UI-inspection permission to consult for the meeting's lobby state, so a
    // meeting window is announced as it is found.
    debug("try_confirm: UI inspection unavailable → Detected (ungated)");
    emit_meeting_event(
        MeetingEvent { .active = true, .platform = std::move(found->platform), .title = std::move(found->title) });
    return InMeeting { true };
}

void DetectorEngine::emit_meeting_event(std::optional<MeetingEvent> const& event)
{
    if (!event) {
        if (hooks_.emit)
            hooks_.emit("meeting:ended", common::json::Value(nullptr));
        // During a recording the bar stays up, even though the meeting has ended.
        if (!recording_active() && hooks_.hide_recorder_bar)
            hooks_.hide_recorder_bar();
        return;
    }
    if (hooks_.emit)
        hooks_.emit("meeting:detected", serialize_meeting_event(*event));
    // A reason against recording holds back the bar and the notification, but the page has already
    // had its event.
    if (hooks_.recording_blocked_reason && hooks_.recording_blocked_reason())
        return;
    if (hooks_.show_recorder_bar)
        hooks_.show_recorder_bar();
    if (hooks_.notify) {
        // With no text hook the body is empty; with no platform name the placeholder is replaced
        // by nothing.
        std::string const text = hooks_.native_text ? hooks_.native_text("native.meeting_detected") : std::string();
        hooks_.notify(hooks_.brand_short_name, replace_placeholder(text, "{platform}", event->platform.value_or("")));
    }
}

bool ActivityChannel::send(bool active)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        queue_.push_back(active);
    }
    changed_.notify_all();
    return true;
}

ActivityChannel::Received ActivityChannel::receive(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::unique_lock lock(mutex_);
    auto ready = [this] { return !queue_.empty() || closed_; };
    if (deadline) {
        // wait_until returns the predicate's last result, so a value that arrives just at the
        // deadline is delivered rather than reported as a timeout.
        if (!changed_.wait_until(lock, *deadline, ready))
            return { Outcome::TimedOut };
    } else {
        changed_.wait(lock, ready);
    }
    // The predicate held, so an empty queue here can only mean that the channel is closed.
    if (queue_.empty())
        return { Outcome::Closed };
    bool const value = queue_.front();
    queue_.pop_front();
    return { Outcome::Value, value };
}

void ActivityChannel::close()
{
    {
        // Without the lock, a receiver that has just tested closed_ could fall asleep after the
        // notification and miss it.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// `clock` has to be the clock the engine was built with, because the engine's deadlines are
// compared with its time.
void run_detector_engine(DetectorEngine& engine, ActivityChannel& channel, common::Clock const& clock)
{
    for (;;) {
        std::optional<std::chrono::steady_clock::time_point> wait_until;
        if (auto deadline = engine.deadline()) {
            auto const remaining = *deadline - clock.steady_now();
            // A passed deadline goes before queued values: a mic-off still in the queue at that
            // moment is handled after the confirmation attempt.
            if (remaining <= std::chrono::steady_clock::duration::zero()) {
                engine.handle_deadline();
                continue;
            }
            // Only the remaining span moves to the real clock: a deadline at 12 s with the
            // engine's clock at 10.5 s waits 1.5 s from now.
            wait_until = std::chrono::steady_clock::now() + remaining;
        }
        auto received = channel.receive(wait_until);
        switch (received.outcome) {
        case ActivityChannel::Outcome::Closed:
            return;
        case ActivityChannel::Outcome::TimedOut:
            // The loop's head sees the deadline passed (or, on a clock that has not moved, waits on).
            break;
        case ActivityChannel::Outcome::Value:
            engine.handle_activity(received.value);
            break;
        }
    }
}

}
