/*
 * Runs the whole detector, with its threads, against fakes for the microphone and the window list.
 * A test sets the fakes, starts the detector and waits on a condition variable until enough events
 * came in through the emit hook. The hooks run on the detector's threads, so events and debug
 * share one mutex with the test. The commands are tested on a detector that is not started, since
 * they ask the probes at the time of the call.
 */
#include "desktop/detector/meeting_detector.h"

#include <gtest/gtest.h>

#include "common/json/json_writer.h"
#include "common/time/clock_system.h"
#include "desktop/detector/diagnostics.h"
#include "platform/audio/microphone_use_fake.h"
#include "platform/windows/window_list_fake.h"
#include "system_command_harness.h"

namespace zarn::desktop::detector {
namespace {

using namespace std::chrono_literals;
using platform::windows::TopLevelWindow;

// The detector's threads on the fakes, with short timings on real time.
class MeetingDetectorFixture : public ::testing::Test {
protected:
    std::shared_ptr<MeetingDetector> make_detector(bool debug_on)
    {
        EngineHooks hooks;
        hooks.emit = [this](std::string_view event, common::json::Value const& payload) {
            std::lock_guard lock(mutex);
            events.push_back(std::string(event) + " " + common::json::write(payload));
            changed.notify_all();
        };
        DetectorTimings timings;
        timings.microphone_poll_interval = 5ms;
        timings.arming_delay = 10ms;
        timings.attempt_interval = 5ms;
        timings.cooling_period = 20ms;
        timings.diagnostics_interval = 5ms;
        // The switch is captured by value because the parameter is gone once this function
        // returns. The other lambdas hold this, so the detector must end before the fixture does.
        return std::make_shared<MeetingDetector>(MeetingDetectorSettings {
            .microphone = microphone,
            .windows = windows,
            .clock = std::make_shared<common::SystemClock const>(),
            .hooks = std::move(hooks),
            .timings = timings,
            .debug_log =
                [this](std::string_view line) {
                    // No wake-up here: the tests wait for events and look at the debug lines while
                    // no detector thread is running.
                    std::lock_guard lock(mutex);
                    debug.emplace_back(line);
                },
            .debug_enabled = [debug_on] { return debug_on; },
        });
    }

    bool wait_for_events(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return events.size() >= count; });
    }

    std::shared_ptr<platform::audio::MicrophoneUseProbeFake> microphone
        = std::make_shared<platform::audio::MicrophoneUseProbeFake>();
    std::shared_ptr<platform::windows::WindowListFake> windows = std::make_shared<platform::windows::WindowListFake>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::string> debug;
};

TEST_F(MeetingDetectorFixture, AMeetingRunningAtStartIsSeededDetectedAndEnded)
{
    // Set before start(), which looks at the microphone itself and feeds what it finds as the
    // first report.
    microphone->set({ .any = true, .other = true });
    windows->set({ TopLevelWindow { .title = "Zoom Meeting", .pid = 4, .exe = "zoom" } });
    auto detector = make_detector(false);
    ASSERT_TRUE(detector->start());
    ASSERT_TRUE(wait_for_events(1));
    // An empty setting means an idle microphone. The wait above matters: going idle within the 10
    // ms of arming would leave nothing to announce.
    microphone->set({});
    ASSERT_TRUE(wait_for_events(2));
    // Once stop() has returned no thread adds entries, so the vectors are read without the lock.
    detector->stop();
    EXPECT_EQ(events,
        (std::vector<std::string> {
            R"(meeting:detected {"active":true,"platform":"Zoom","title":"Zoom Meeting"})", "meeting:ended null" }));
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug[0], "start: mic already active → seeding initial mic-on");
    // The seed and the first poll both report an active microphone, but just one of them may find
    // the engine Idle.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "on_mic active=true from=Idle"), 1);
}

TEST_F(MeetingDetectorFixture, TheDiagnosticsThreadRunsOnlyWhenTheSwitchIsOnAtStart)
{
    for (bool on : { false, true }) {
        SCOPED_TRACE(on);
        debug.clear();
        auto detector = make_detector(on);
        ASSERT_TRUE(detector->start());
        // Time for several 5 ms rounds; the banner must still come once and not once per round.
        std::this_thread::sleep_for(30ms);
        detector->stop();
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(debug.begin(), debug.end(), std::string(diagnostics_banner)), on ? 1 : 0);
    }
}

TEST_F(MeetingDetectorFixture, StopEndsEveryThreadPromptly)
{
    auto detector = make_detector(true);
    ASSERT_TRUE(detector->start());
    auto const began = std::chrono::steady_clock::now();
    detector->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    // Counted after stop(). The 30 ms that follow are six poll intervals, enough for a thread left
    // running to show up.
    auto const polls = microphone->poll_count();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(microphone->poll_count(), polls) << "no thread polls after stop";
}

TEST_F(MeetingDetectorFixture, CommandsAnswerThroughTheDispatcher)
{
    auto detector = make_detector(false);
    test::CommandHarness harness([&](CommandBodies& bodies) { return register_detector_commands(bodies, detector); });

    auto idle = harness.call("detector_snapshot", common::json::Value::object());
    EXPECT_TRUE(idle.is_resolved);
    EXPECT_EQ(common::json::write(idle.body), R"({"active":false,"platform":null,"title":null})");

    microphone->set({ .any = true, .other = false });
    windows->set({ TopLevelWindow { .title = "Meet - Daily", .pid = 4, .exe = "chrome" } });
    EXPECT_EQ(common::json::write(harness.call("detector_snapshot", common::json::Value::object()).body),
        R"({"active":true,"platform":"Google Meet","title":"Meet - Daily"})");
    // Any use is on but other use is off, and the command follows the second.
    EXPECT_EQ(
        harness.call("detector_other_input_active", common::json::Value::object()).body, common::json::Value(false));
    microphone->set({ .any = true, .other = true });
    EXPECT_EQ(
        harness.call("detector_other_input_active", common::json::Value::object()).body, common::json::Value(true));

    auto logged = harness.call("detector_log", common::json::Value { { "msg", "hello" } });
    EXPECT_TRUE(logged.is_resolved);
    EXPECT_TRUE(logged.body.is_null());
    EXPECT_EQ(debug, (std::vector<std::string> { "[js] hello" }));
    // The msg argument is required; without it the call is rejected.
    EXPECT_FALSE(harness.call("detector_log", common::json::Value::object()).is_resolved);
}

}
}
