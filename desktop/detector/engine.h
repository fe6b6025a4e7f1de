// The meeting detection engine: a state machine fed by the microphone watcher's changes (true: some
// application started recording from the microphone; false: none records any more), with deadlines
// for the confirmation attempts and the cooling period.
//
//   Idle --mic on--> Arming --2 s--> attempt 1 --window--> InMeeting(notified) --mic off--> Cooling
//                                    no window: Confirming, attempts 2..4 one second apart, then
//                                    InMeeting(not notified): judged silently, never announced
//   Cooling --10 s--> Idle ("meeting:ended" when notified); --mic on--> InMeeting again
//
// The engine never starts or stops a recording; it tells the web interface, shows the recorder bar
// and a notification, and the user (or the page's auto-record setting) decides.
//
// DetectorEngine is the state machine alone, driven by handle_activity()/handle_deadline() on one
// thread; run_detector_engine() is the thread body that feeds it from the channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/json_fwd.h"
#include "desktop/detector/window_scan.h"

namespace zarn::common {
class Clock;
}

namespace zarn::desktop::detector {

struct DetectorTimings {
    // The watcher's microphone poll.
    std::chrono::milliseconds microphone_poll_interval { 1000 };
    // First microphone activity to the first confirmation attempt.
    std::chrono::milliseconds arming_delay { 2000 };
    std::chrono::milliseconds attempt_interval { 1000 };
    std::uint32_t confirmation_attempts = 4;
    // Microphone idle during a meeting to its end.
    std::chrono::milliseconds cooling_period { 10000 };
    // The diagnostics thread's pass interval.
    std::chrono::milliseconds diagnostics_interval { 1500 };
};

// What the engine does to the world. Every member may be left empty (then nothing happens); the
// engine ignores their failures.
struct EngineHooks {
    std::function<std::optional<MeetingWindow>()> scan_meeting_windows;
    std::function<bool()> is_recording_active;
    std::function<std::optional<std::string>()> recording_blocked_reason;
    // Emits an event to the web interface.
    std::function<void(std::string_view event, common::json::Value const& payload)> emit;
    // Shows the recorder bar without waiting for it.
    std::function<void()> show_recorder_bar;
    std::function<void()> hide_recorder_bar;
    // A desktop notification with this title and body.
    std::function<void(std::string title, std::string body)> notify;
    // The native text of a key ("native.meeting_detected").
    std::function<std::string(std::string_view key)> native_text;
    std::string brand_short_name;
    std::function<void(std::string_view message)> debug_log;
};

struct Idle {
    bool operator==(Idle const&) const = default;
};
struct Arming {
    std::chrono::steady_clock::time_point deadline;
    bool operator==(Arming const&) const = default;
};
struct Confirming {
    std::uint32_t attempt = 0;
    std::chrono::steady_clock::time_point deadline;
    bool operator==(Confirming const&) const = default;
};
struct InMeeting {
    bool notified = false;
    bool operator==(InMeeting const&) const = default;
};
struct Cooling {
    bool notified = false;
    std::chrono::steady_clock::time_point deadline;
    bool operator==(Cooling const&) const = default;
};
using DetectorState = std::variant<Idle, Arming, Confirming, InMeeting, Cooling>;

// "Idle", "Arming", "Confirming", "InMeeting", "Cooling".
std::string_view detector_state_name(DetectorState const& state);

class DetectorEngine {
public:
    DetectorEngine(EngineHooks hooks, std::shared_ptr<common::Clock const> clock, DetectorTimings timings = {});

    DetectorState const& state() const { return state_; }
    // The deadline of Arming, Confirming and Cooling.
    std::optional<std::chrono::steady_clock::time_point> deadline() const;

    // A change of the microphone's activity.
    void handle_activity(bool active);
    // The current deadline was reached.
    void handle_deadline();

    // One confirmation attempt; the next state.
    DetectorState try_confirm(std::uint32_t attempt);

    // The announcement of a detected meeting; nullopt: the end of the meeting.
    void emit_meeting_event(std::optional<MeetingEvent> const& event);

private:
    void debug(std::string_view message) const;
    bool recording_active() const;

    EngineHooks hooks_;
    std::shared_ptr<common::Clock const> clock_;
    DetectorTimings timings_;
    DetectorState state_ = Idle {};
};

// The unbounded activity channel between the watcher (and the start-up seed) and the engine.
// Any thread.
class ActivityChannel {
public:
    enum class Outcome { Value, TimedOut, Closed };
    struct Received {
        Outcome outcome;
        bool value = false;
    };

    // False once the channel is closed (the engine is gone).
    bool send(bool active);
    // Waits for a value until `deadline` (nullopt: without limit), with the values queued before a
    // close delivered first.
    Received receive(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Ends both sides: sends fail, and the receiver sees Closed once the queue is empty.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<bool> queue_;
    bool closed_ = false;
};

// The engine thread's body: feeds `engine` from `channel` until the channel is closed. Deadlines are
// on the engine's clock; the wait for them is real time.
void run_detector_engine(DetectorEngine& engine, ActivityChannel& channel, common::Clock const& clock);

}
