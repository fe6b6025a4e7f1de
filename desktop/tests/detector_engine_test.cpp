/*
 * Checks the state machine that turns microphone reports into meeting announcements and endings.
 * Activity moves it from Idle to Arming, a scan at the deadline leads to InMeeting or to
 * Confirming for another try, and silence in a meeting leads through Cooling back to Idle. Most
 * tests drive it by hand: handle_activity() feeds a report, deadline() says when it next wants to
 * be woken and handle_deadline() does that work. The hooks read and write fixture fields. The last
 * two tests cover the queue that carries reports and the loop that runs the engine on a thread.
 */
#include "desktop/detector/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/time/clock_manual.h"
#include "common/time/clock_system.h"
#include "desktop/native_texts/native_texts.h"

namespace zarn::desktop::detector {
namespace {

using namespace std::chrono_literals;

// The engine on a manual clock with everything it does to the world written down.
class DetectorEngineFixture : public ::testing::Test {
protected:
    // The hooks hold this and read the fields at the moment they are called, so setting window,
    // recording or blocked later still reaches an engine already made. The engine must not outlive
    // the fixture.
    DetectorEngine make_engine()
    {
        EngineHooks hooks;
        hooks.scan_meeting_windows = [this] {
            ++scans;
            return window;
        };
        hooks.is_recording_active = [this] { return recording; };
        hooks.recording_blocked_reason = [this] { return blocked; };
        hooks.emit = [this](std::string_view event, common::json::Value const& payload) {
            events.push_back(std::string(event) + " " + common::json::write(payload));
        };
        hooks.show_recorder_bar = [this] { ++bar_shown; };
        hooks.hide_recorder_bar = [this] { ++bar_hidden; };
        hooks.notify = [this](std::string title, std::string body) { notifications.push_back(title + ": " + body); };
        // The false picks the English texts, which the expected notification relies on.
        hooks.native_text = [](std::string_view key) {
            return NativeStrings::load(english_native_texts(), french_native_texts(), false).text(key);
        };
        hooks.brand_short_name = "Zarn";
        hooks.debug_log = [this](std::string_view line) { debug.emplace_back(line); };
        return DetectorEngine(std::move(hooks), clock);
    }

    // Moves the clock to the engine's deadline and handles it, as the thread would.
    void reach_deadline(DetectorEngine& engine)
    {
        // A failed ASSERT leaves this helper and not the calling test, which then goes on with its
        // own checks.
        auto deadline = engine.deadline();
        ASSERT_TRUE(deadline) << "no deadline in state " << detector_state_name(engine.state());
        auto const step = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock->steady_now());
        ASSERT_GE(step.count(), 0);
        // The clock lands exactly on the deadline, so the tests also hold that a deadline counts
        // as reached at its own instant and not just after it.
        clock->advance(step);
        engine.handle_deadline();
    }

    std::chrono::milliseconds since_start() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - start);
    }

    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    // Its initialiser reads the clock, so it must stay declared below it.
    std::chrono::steady_clock::time_point const start = clock->steady_now();
    std::optional<MeetingWindow> window;
    bool recording = false;
    std::optional<std::string> blocked;
    int scans = 0;
    int bar_shown = 0;
    int bar_hidden = 0;
    std::vector<std::string> events;
    std::vector<std::string> notifications;
    std::vector<std::string> debug;
};

// Each platform's window is announced 2 s after the microphone came on, with the native text.
TEST_F(DetectorEngineFixture, EachPlatformIsAnnouncedAtTheFirstAttempt)
{
    struct Case {
        std::string platform;
        std::string title;
    };
    for (auto const& c : std::vector<Case> { { "Zoom", "Zoom Meeting" }, { "Google Meet", "Meet - Daily" },
             { "Microsoft Teams", "Standup | Microsoft Teams" }, { "Webex", "Webex" }, { "Jitsi Meet", "Jitsi" } }) {
        SCOPED_TRACE(c.platform);
        events.clear();
        notifications.clear();
        window = MeetingWindow { c.platform, c.title };
        // A new engine starts Idle in each round, but the fixture's clock runs on, so times are
        // measured from began and not from start.
        auto engine = make_engine();
        auto const began = clock->steady_now();
        engine.handle_activity(true);
        EXPECT_EQ(engine.state(), DetectorState(Arming { began + 2s }));
        reach_deadline(engine);
        EXPECT_EQ(clock->steady_now() - began, 2s);
        // The flag in InMeeting tells that the meeting was announced; without it the end is silent
        // too.
        EXPECT_EQ(engine.state(), DetectorState(InMeeting { true }));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0],
            "meeting:detected " + common::json::write(serialize_meeting_event({ true, c.platform, c.title })));
        EXPECT_EQ(notifications, (std::vector<std::string> { "Zarn: " + c.platform + " meeting detected — record?" }));
    }
}

TEST_F(DetectorEngineFixture, StartAnnounceAndEndFollowTheTimings)
{
    window = MeetingWindow { "Zoom", "Zoom Meeting" };
    auto engine = make_engine();
    engine.handle_activity(true);
    reach_deadline(engine);
    EXPECT_EQ(since_start(), 2s);
    EXPECT_EQ(events,
        (std::vector<std::string> { R"(meeting:detected {"active":true,"platform":"Zoom","title":"Zoom Meeting"})" }));
    EXPECT_EQ(bar_shown, 1);

    // Idle for 6 s, then back: no end and no second announcement.
    clock->advance(1s);
    engine.handle_activity(false);
    // Cooling carries the announced flag along, so the return 6 s later restores InMeeting as it
    // was, without a new scan.
    EXPECT_EQ(engine.state(), DetectorState(Cooling { true, clock->steady_now() + 10s }));
    clock->advance(6s);
    engine.handle_activity(true);
    EXPECT_EQ(engine.state(), DetectorState(InMeeting { true }));
    EXPECT_EQ(events.size(), 1u);

    // Idle for the whole cooling period: the end, and the bar goes.
    engine.handle_activity(false);
    auto const idle_at = clock->steady_now();
    engine.handle_activity(false); // a repeated false keeps the deadline
    clock->advance(3s);
    engine.handle_activity(false);
    // The silence began 9 s after the start, so the end is due at 19 s. Had the repeats at 9 s and
    // 12 s moved the deadline, it would come at 22 s.
    reach_deadline(engine);
    EXPECT_EQ(clock->steady_now() - idle_at, 10s);
    EXPECT_EQ(engine.state(), DetectorState(Idle {}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "meeting:ended null");
    EXPECT_EQ(bar_hidden, 1);
    EXPECT_EQ(scans, 1);

    EXPECT_EQ(debug,
        (std::vector<std::string> {
            "on_mic active=true from=Idle",
            "try_confirm: UI inspection unavailable → Detected (ungated)",
            "on_mic active=false from=InMeeting",
            "on_mic active=true from=Cooling",
            "on_mic active=false from=InMeeting",
            "on_mic active=false from=Cooling",
            "on_mic active=false from=Cooling",
            "cooling elapsed → Ended (notified=true)",
        }));
}

TEST_F(DetectorEngineFixture, AWindowThatOpensLateIsFoundByALaterAttempt)
{
    auto engine = make_engine();
    engine.handle_activity(true);
    reach_deadline(engine);
    // Confirming holds the number of failed attempts and the time of the next one. Attempts fall
    // at 2 s, 3 s and 4 s, so a window that opens at 3.5 s is met by the third.
    EXPECT_EQ(engine.state(), DetectorState(Confirming { 1, clock->steady_now() + 1s }));
    reach_deadline(engine);
    clock->advance(500ms); // the window opens 3.5 s after the microphone
    window = MeetingWindow { "Webex", "Webex" };
    reach_deadline(engine);
    EXPECT_EQ(since_start(), 4s);
    EXPECT_EQ(engine.state(), DetectorState(InMeeting { true }));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(debug[1], "try_confirm attempt=1: no meeting window → retry");
    EXPECT_EQ(debug[2], "try_confirm attempt=2: no meeting window → retry");
}

TEST_F(DetectorEngineFixture, NoWindowInFourAttemptsIsJudgedSilently)
{
    auto engine = make_engine();
    engine.handle_activity(true);
    for (int attempt = 0; attempt < 4; ++attempt)
        reach_deadline(engine);
    // 2 s of arming and three intervals of 1 s: the attempts come at 2, 3, 4 and 5 s.
    EXPECT_EQ(since_start(), 5s);
    EXPECT_EQ(engine.state(), DetectorState(InMeeting { false }));
    EXPECT_EQ(scans, 4);
    // A window now changes nothing for this activity; its end is silent too.
    window = MeetingWindow { "Zoom", "Zoom Meeting" };
    engine.handle_activity(false);
    reach_deadline(engine);
    EXPECT_EQ(engine.state(), DetectorState(Idle {}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(bar_hidden, 0);
    EXPECT_EQ(debug.back(), "cooling elapsed → Ended (notified=false)");
}

// A chime or a short dictation: the microphone goes idle before the arming delay (or between
// attempts) and nothing is looked at or announced.
TEST_F(DetectorEngineFixture, AMicrophoneUseShorterThanTheArmingDelayIsNeverAnnounced)
{
    window = MeetingWindow { "Zoom", "Zoom Meeting" };
    auto engine = make_engine();
    engine.handle_activity(true);
    clock->advance(1500ms);
    engine.handle_activity(false);
    // Arming goes straight back to Idle without a cooling period, and no deadline is left that
    // could lead to a scan.
    EXPECT_EQ(engine.state(), DetectorState(Idle {}));
    EXPECT_FALSE(engine.deadline());
    clock->advance(10s);
    EXPECT_EQ(scans, 0);

    // Without a window the first attempt fails and the engine waits in Confirming; with one it
    // would already be in a meeting.
    window.reset();
    engine.handle_activity(true);
    reach_deadline(engine);
    engine.handle_activity(false); // idle while confirming
    EXPECT_EQ(engine.state(), DetectorState(Idle {}));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(notifications.empty());
}

// The start-up seed and the watcher's first poll both say "on": one activity, one announcement.
TEST_F(DetectorEngineFixture, ASeededActivityAndTheFirstPollCountOnce)
{
    window = MeetingWindow { "Jitsi Meet", "Jitsi" };
    auto engine = make_engine();
    engine.handle_activity(true);
    clock->advance(1s);
    engine.handle_activity(true);
    // The second report at 1 s keeps the first deadline; starting over would move it to 3 s.
    EXPECT_EQ(engine.state(), DetectorState(Arming { start + 2s }));
    reach_deadline(engine);
    EXPECT_EQ(events.size(), 1u);
}

// Our own recording holds the microphone: never a prompt, and no end while it runs.
TEST_F(DetectorEngineFixture, OurOwnRecordingIsNotAnnounced)
{
    window = MeetingWindow { "Zoom", "Zoom Meeting" };
    recording = true;
    auto engine = make_engine();
    engine.handle_activity(true);
    reach_deadline(engine);
    EXPECT_EQ(engine.state(), DetectorState(InMeeting { false }));
    // The recording is asked about before the scan, so no window is looked at and the activity is
    // judged at the first attempt without a retry.
    EXPECT_EQ(scans, 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(debug.back(), "try_confirm attempt=1: is_recording → no prompt");
}

TEST_F(DetectorEngineFixture, AMeetingThatEndsWhileRecordingKeepsTheBar)
{
    window = MeetingWindow { "Microsoft Teams", "Microsoft Teams" };
    auto engine = make_engine();
    engine.handle_activity(true);
    reach_deadline(engine);
    // The engine asks again when cooling ends: the meeting's end is still emitted, but a running
    // recording keeps the bar from being hidden.
    recording = true; // the user accepted the offer
    engine.handle_activity(false);
    reach_deadline(engine);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "meeting:ended null");
    EXPECT_EQ(bar_hidden, 0);
}

TEST_F(DetectorEngineFixture, ABlockedRecordingGetsTheEventOnly)
{
    window = MeetingWindow { "Zoom", "Zoom Meeting" };
    // A reason for not recording holds back the bar and the notification, yet the meeting still
    // counts as announced, so the flag below is true.
    blocked = "microphone permission denied";
    auto engine = make_engine();
    engine.handle_activity(true);
    reach_deadline(engine);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(bar_shown, 0);
    EXPECT_TRUE(notifications.empty());
    EXPECT_EQ(engine.state(), DetectorState(InMeeting { true }));
}

TEST(DetectorActivityChannel, DeliversQueuedValuesBeforeTheCloseAndRefusesLaterSends)
{
    ActivityChannel channel;
    EXPECT_TRUE(channel.send(true));
    EXPECT_TRUE(channel.send(false));
    channel.close();
    // The refused value is not queued: after the two earlier ones the channel reports Closed.
    EXPECT_FALSE(channel.send(true));
    auto first = channel.receive(std::nullopt);
    EXPECT_EQ(first.outcome, ActivityChannel::Outcome::Value);
    EXPECT_TRUE(first.value);
    EXPECT_FALSE(channel.receive(std::nullopt).value);
    EXPECT_EQ(channel.receive(std::nullopt).outcome, ActivityChannel::Outcome::Closed);
    ActivityChannel empty;
    EXPECT_EQ(empty.receive(std::chrono::steady_clock::now() + 1ms).outcome, ActivityChannel::Outcome::TimedOut);
}

// The thread body on real time with short timings: a detection and an end arrive, and a closed
// channel ends the thread.
TEST(DetectorEngineThread, RunsDeadlinesAndEndsWhenTheChannelCloses)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    EngineHooks hooks;
    hooks.scan_meeting_windows = [] { return MeetingWindow { "Zoom", "Zoom Meeting" }; };
    hooks.emit = [&](std::string_view event, common::json::Value const&) {
        std::lock_guard lock(mutex);
        events.emplace_back(event);
        changed.notify_all();
    };
    // The engine and its loop get the same clock, since the loop waits for deadlines the engine
    // computes from it.
    auto clock = std::make_shared<common::SystemClock const>();
    DetectorTimings timings;
    timings.arming_delay = 20ms;
    timings.cooling_period = 20ms;
    DetectorEngine engine(std::move(hooks), clock, timings);
    ActivityChannel channel;
    std::thread thread([&] { run_detector_engine(engine, channel, *clock); });
    // The 30 s are an upper limit; the wait ends as soon as the count is reached, also when the
    // event came before the wait began.
    auto wait_for_events = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return events.size() >= count; });
    };
    channel.send(true);
    EXPECT_TRUE(wait_for_events(1));
    // Sent after the detection has arrived: a false within the 20 ms of arming would return the
    // engine to Idle and the expected events would not come.
    channel.send(false);
    EXPECT_TRUE(wait_for_events(2));
    channel.close();
    // The thread refers to locals of this test, so it must end before they go. After the join
    // events can be read without the lock.
    thread.join();
    EXPECT_EQ(events, (std::vector<std::string> { "meeting:detected", "meeting:ended" }));
}

}
}
