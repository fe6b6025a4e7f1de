// The meeting detector on a real desktop: Xvfb with jwm, a private PulseAudio server, a window
// titled "Zoom Meeting" owned by a process whose executable is called "zoom", and parecord
// recording from the default source. The detector's real probes see both, the engine announces
// the meeting, the snapshot command answers the same, and the end follows once both are gone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "common/time/clock_system.h"
#include "desktop/detector/meeting_detector.h"
#include "platform/audio/microphone_use.h"
#include "platform/windows/window_list.h"
#include "system_command_harness.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::desktop::detector {
namespace {

using namespace std::chrono_literals;
namespace process = common::process;

// Both the event and the snapshot command's answer are compared with this as text, so key order
// and spacing count.
constexpr std::string_view expected_payload = R"({"active":true,"platform":"Zoom","title":"Zoom Meeting"})";

// Carries events from the engine's thread, which calls add(), to the test, which waits for a
// number of them. The list only grows, so a count once reached stays reached.
class EventLog {
public:
    void add(std::string text)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(text));
        changed_.notify_all();
    }
    bool wait_for(std::size_t count, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting, so an event that came earlier is not missed;
        // false means the limit passed.
        return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, so the caller can index it while the engine may still add.
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(DetectorOnARealDesktop, AZoomWindowWithTheMicrophoneInUseIsDetectedAndEnds)
{
    ::zarn::test::TempFolder folder { "zarn-detector" };
    // Locals go in reverse order, so the servers started here outlive the detector and the command
    // harness declared below.
    auto x = ::zarn::test::XServer::start("800x600x24");
    ASSERT_TRUE(x) << x.error();
    auto jwm = ::zarn::test::start_tray_panel(x->display(), folder.path() / "jwm");
    ASSERT_TRUE(jwm) << jwm.error();
    auto pulse = ::zarn::test::PulseDaemon::start(folder.path() / "pulse");
    ASSERT_TRUE(pulse) << pulse.error();
    (*pulse)->export_server();

    // /proc/<pid>/exe names the file itself, not a link to it: the helper is copied.
    auto const zoom = folder.path() / "bin" / "zoom";
    std::filesystem::create_directories(zoom.parent_path());
    // The name of the copy is what counts: the Zoom rule needs zoom in the executable's name as
    // well as Zoom Meeting in the title.
    std::filesystem::copy_file(ZARN_MEETING_WINDOW_HELPER, zoom);

    // The emit hook holds a reference to it, so it stays declared before the detector.
    EventLog log;
    EngineHooks hooks;
    hooks.emit = [&log](std::string_view event, common::json::Value const& payload) {
        log.add(std::string(event) + " " + common::json::write(payload));
    };
    DetectorTimings timings;
    timings.microphone_poll_interval = 200ms;
    // Arming and three more attempts give the window 400 + 3 * 400 = 1600 ms after the microphone
    // is noticed; a later one would go unannounced.
    timings.arming_delay = 400ms;
    timings.attempt_interval = 400ms;
    timings.cooling_period = 1s;
    auto detector = std::make_shared<MeetingDetector>(MeetingDetectorSettings {
        .microphone = platform::audio::make_pulse_microphone_use_probe({}, (*pulse)->server()),
        .windows = platform::windows::make_x11_window_list(x->display()),
        .clock = std::make_shared<common::SystemClock const>(),
        .hooks = std::move(hooks),
        .timings = timings,
        .debug_log = {},
        .debug_enabled = [] { return false; },
    });
    // Started before anything records, so the detection has to come from polling and not from the
    // seed at the start.
    ASSERT_TRUE(detector->start());

    // Started before the recorder, so the window has a head start on the arming delay that the
    // recorder sets off.
    auto window = process::spawn({
        .program = zoom.string(),
        .arguments = { "Zoom Meeting" },
        .environment_additions = { { "DISPLAY", x->display() } },
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Null,
    });
    ASSERT_TRUE(window) << window.error().message();
    // The recorded audio is thrown away; running is enough to keep the default source in use.
    auto recorder = process::spawn({
        .program = "parecord",
        .arguments = { "--raw" },
        .environment_additions = { { "PULSE_SERVER", (*pulse)->server() } },
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Null,
    });
    ASSERT_TRUE(recorder) << recorder.error().message();

    ASSERT_TRUE(log.wait_for(1, 30s)) << "no meeting:detected";
    EXPECT_EQ(log.events().at(0), "meeting:detected " + std::string(expected_payload));

    // Both processes must still run here, since the commands look at the live microphone and
    // windows.
    desktop::test::CommandHarness harness(
        [&](CommandBodies& bodies) { return register_detector_commands(bodies, detector); });
    auto const snapshot = harness.call("detector_snapshot", common::json::Value::object());
    EXPECT_TRUE(snapshot.is_resolved);
    EXPECT_EQ(common::json::write(snapshot.body), expected_payload);
    EXPECT_EQ(
        harness.call("detector_other_input_active", common::json::Value::object()).body, common::json::Value(true));

    // The microphone going idle sets off the end, which follows after the 1 s of cooling.
    recorder->kill_and_reap();
    window->kill_and_reap();
    ASSERT_TRUE(log.wait_for(2, 30s)) << "no meeting:ended";
    EXPECT_EQ(log.events().at(1), "meeting:ended null");
    EXPECT_EQ(common::json::write(harness.call("detector_snapshot", common::json::Value::object()).body),
        R"({"active":false,"platform":null,"title":null})");
    detector->stop();
}

}
}
