// Scripted capture threads and a ready-made recording context for the recording tests: the fake
// microphone and system-audio bodies write real WAV files (with the recording WAV writer) and talk
// over the real channels, so start, stop and merge run as they do with real devices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/time/clock_manual.h"
#include "desktop/recording/recording_services.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_queue.h"
#include "platform/screen/screen_capture_fake.h"
#include "platform/shell/shell_fake.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::recording::test {

struct FakeMicScript {
    // The thread ends before reporting anything.
    bool exits_before_readiness = false;
    std::optional<std::string> readiness_error;
    // Written to the microphone file before readiness is reported.
    std::vector<std::int16_t> samples;
    std::uint32_t file_rate = 16000;
    std::optional<std::string> stop_error;
    // The recorder drops the reply channel instead of answering.
    bool drops_reply = false;
    double duration_secs = 1.25;
    // Runs on the recorder thread when the stop request arrives, before the reply.
    std::function<void()> before_reply;
};

struct FakeSystemScript {
    bool exits_before_readiness = false;
    std::optional<std::string> readiness_error;
    std::vector<std::int16_t> samples;
    std::uint32_t file_rate = 16000;
    // The thread's result once stopped.
    std::optional<std::string> result_error;
};

class FakeCapture {
public:
    // Scripts are read when a body starts; set them before the start.
    FakeMicScript mic;
    FakeSystemScript system;

    CaptureBodies bodies();

    // What the bodies saw: the input device of the last microphone run, and how many runs ended.
    std::optional<std::string> last_input_device() const;
    int system_runs_ended() const { return system_runs_ended_.load(); }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> last_input_device_;
    std::atomic<int> system_runs_ended_ { 0 };
};

// A recording context on a ShellFake (posted work runs when the test drains it), an installed
// upload queue and journal in a temporary folder, a manual clock, a fake screen and fake captures.
class RecordingHarness {
public:
    RecordingHarness();

    zarn::test::TempFolder temp { "zarn-recording" };
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<platform::screen::ScreenCaptureFake> screen
        = std::make_shared<platform::screen::ScreenCaptureFake>();
    std::shared_ptr<UploadJournal> journal = std::make_shared<UploadJournal>();
    std::shared_ptr<UploadQueue> queue;
    std::unique_ptr<platform::shell::ShellFake> shell;
    std::shared_ptr<RecordingContext> context;
    // The shell's invoke hook forwards here (set it to a dispatcher's handler); window "main" exists.
    platform::shell::InvokeHandler invoke;
    // What the UI hooks saw, in order: "started", "reset", "hide-bar".
    std::shared_ptr<std::vector<std::string>> ui_calls = std::make_shared<std::vector<std::string>>();

    // The folder recording_start uses when no outputDir is given: Documents/Zarn.
    std::filesystem::path documents() const { return temp / "Documents"; }
    std::filesystem::path recordings() const { return temp / "recs"; }

    // Runs the posted UI work and returns the names of the events emitted so far, with the phase
    // for "recording:state" ("recording:state/finalizing").
    std::vector<std::string> drain_events();
};

// `count` samples rising from `first` by one, starting again every 1000: easy to tell apart.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first);

// Writes a mono or stereo 16-bit WAV file with the recording writer.
void write_wav(std::filesystem::path const& path, std::uint16_t channels, std::uint32_t rate,
    std::vector<std::int16_t> const& samples);
// All samples of a WAV file with its channel count and rate.
struct WavContent {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
};
WavContent read_wav(std::filesystem::path const& path);

}
