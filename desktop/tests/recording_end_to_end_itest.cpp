// A whole recording against a real PulseAudio server: `recording_start` through the dispatcher, a
// 440 Hz tone played into the microphone's source and a 1000 Hz tone into the speakers (the
// system audio), `recording_stop`, and then the one stereo 16 kHz WAV in the chosen folder, the
// upload queue's entry and its "enqueued" journal line.
#include "desktop/recording/recording_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "common/time/clock_system.h"
#include "desktop/dispatcher/dispatcher.h"
#include "desktop/recording/wav_file.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_queue.h"
#include "platform/audio/pulse_capture_facility.h"
#include "platform/screen/screen_capture_fake.h"
#include "platform/shell/shell_fake.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

struct Channel {
    std::vector<double> samples;

    // Mean square root of a window, and its frequency estimated from the rising zero crossings.
    double rms(std::size_t from, std::size_t count) const
    {
        double sum = 0;
        for (std::size_t i = from; i < from + count; ++i)
            sum += samples[i] * samples[i];
        return std::sqrt(sum / static_cast<double>(count));
    }
    double frequency_hz(std::size_t from, std::size_t count, double rate) const
    {
        std::vector<double> const part(samples.begin() + static_cast<std::ptrdiff_t>(from),
            samples.begin() + static_cast<std::ptrdiff_t>(from + count));
        return zarn::test::tone_frequency(part, rate);
    }
};

TEST(RecordingEndToEnd, MicrophoneAndSystemAudioEndUpInOneStereoFileInTheQueue)
{
    zarn::test::TempFolder temp("zarn-recording-e2e");
    auto pulse = zarn::test::PulseDaemon::start(temp / "pulse");
    ASSERT_TRUE(pulse) << pulse.error();

    // The recording side wired as start-up wires it, on a fake shell.
    auto clock = std::make_shared<common::SystemClock>();
    auto journal = std::make_shared<UploadJournal>();
    std::filesystem::create_directories(temp / "local");
    journal->install_path(temp / "local" / "upload_journal.jsonl");
    auto queue = std::make_shared<UploadQueue>(clock, journal);
    queue->install_manifest_path(temp / "local" / "upload_queue.json");
    queue->install_manifest(Manifest {});

    common::async::Runtime runtime;
    std::optional<Dispatcher> dispatcher;
    platform::shell::ShellHooks hooks;
    hooks.invoke
        = [&dispatcher](platform::shell::InvokeCall call) { return dispatcher->invoke_handler(std::move(call)); };
    platform::shell::ShellFake shell(std::move(hooks));
    ASSERT_TRUE(shell.create_window({ .label = "main", .page = "index.html" }));

    auto store = std::make_shared<RecordingStore>();
    RecordingServices services;
    services.shell = &shell;
    services.capture = capture_bodies(platform::audio::make_pulse_capture_facility({}, (*pulse)->server()), *store);
    services.upload_queue = queue;
    services.clock = clock;
    services.screen = std::make_shared<platform::screen::ScreenCaptureFake>();
    auto context = std::make_shared<RecordingContext const>(RecordingContext { store, std::move(services) });
    CommandBodies bodies;
    ASSERT_TRUE(register_recording_commands(bodies, context));
    dispatcher.emplace(DispatchContext { runtime }, std::move(bodies));

    auto call = [&](std::string command, Value arguments) {
        auto sent = shell.invoke("main", std::move(command), std::move(arguments));
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (!sent->is_settled() && std::chrono::steady_clock::now() < deadline) {
            shell.run_posted();
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(sent->is_settled());
        return sent;
    };

    // Tones long enough to cover the whole recording.
    zarn::test::write_file(temp / "mic.raw", zarn::test::sine_s16le(440.0, 44100, 6.0, 1, 0.5));
    zarn::test::write_file(temp / "sys.raw", zarn::test::sine_s16le(1000.0, 48000, 6.0, 2, 0.5));
    auto mic_player = (*pulse)->play_raw(zarn::test::PulseDaemon::mic_feed_sink, temp / "mic.raw", 44100, 1);
    ASSERT_TRUE(mic_player) << mic_player.error();
    auto sys_player = (*pulse)->play_raw(zarn::test::PulseDaemon::speakers_sink, temp / "sys.raw", 48000, 2);
    ASSERT_TRUE(sys_player) << sys_player.error();
    // A freshly started server takes over a second before its null sinks pass audio on; record only
    // once the tones flow.
    std::this_thread::sleep_for(1800ms);

    std::filesystem::path const folder = temp / "out" / "meetings";
    auto started = call("recording_start", Value { { "outputDir", folder.string() }, { "title", "Tone check" } });
    ASSERT_EQ(started->reply().status, 200) << started->reply().body_json;
    Value const start_reply = started->body();
    EXPECT_EQ(start_reply["sample_rate"], 16000);
    EXPECT_EQ(start_reply["channels"], 2);
    std::string const id = start_reply["session_id"].get<std::string>();

    std::this_thread::sleep_for(2500ms);
    auto stopped = call("recording_stop", Value::object());
    ASSERT_EQ(stopped->reply().status, 200) << stopped->reply().body_json;
    Value const stop_reply = stopped->body();
    std::filesystem::path const wav_path = folder / (id + ".wav");
    EXPECT_EQ(stop_reply["wav_path"], wav_path.string());
    double const duration = stop_reply["duration_secs"].get<double>();
    EXPECT_GT(duration, 2.3);
    EXPECT_LT(duration, 4.0);

    // One file in the folder: the stereo result; the capture files are gone.
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path());
    ASSERT_EQ(files, std::vector<std::filesystem::path> { wav_path });
    EXPECT_EQ(std::filesystem::file_size(wav_path), stop_reply["bytes"].get<std::uint64_t>());

    auto reader = WavReader::open(wav_path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->format().channels, 2);
    EXPECT_EQ(reader->format().sample_rate, 16000u);
    Channel left;
    Channel right;
    for (std::size_t i = 0;; ++i) {
        auto sample = reader->read_sample();
        ASSERT_TRUE(sample) << sample.error();
        if (!*sample)
            break;
        (i % 2 == 0 ? left : right).samples.push_back(**sample / 32768.0);
    }
    ASSERT_EQ(left.samples.size(), right.samples.size());
    // The file's length follows the recorder's duration (within the capture's start-up latency).
    double const seconds = static_cast<double>(left.samples.size()) / 16000.0;
    EXPECT_NEAR(seconds, duration, 0.4);

    // The middle second of each channel: its own tone, at about the amplitude played.
    std::size_t const from = left.samples.size() / 2 - 8000;
    EXPECT_GT(left.rms(from, 16000), 0.2);
    EXPECT_NEAR(left.frequency_hz(from, 16000, 16000.0), 440.0, 15.0);
    EXPECT_GT(right.rms(from, 16000), 0.2);
    EXPECT_NEAR(right.frequency_hz(from, 16000, 16000.0), 1000.0, 25.0);
    // No silence spliced into the system audio: every 200 ms of it within 2 % of the tone.
    auto const windows = zarn::test::tone_window_frequencies(right.samples, 16000.0);
    for (std::size_t i = 0; i + 1 < windows.size(); ++i)
        EXPECT_NEAR(windows[i], 1000.0, 20.0) << "window " << i << " of " << windows.size();
    // And no gap anywhere: every 100 ms window carries its channel's tone, but for the last 300 ms:
    // what a loaded machine had not yet delivered when the stop came is not in the file, and the
    // shorter channel is padded to the longer one's length.
    for (std::size_t window = 0; window + 1600 + 4800 <= left.samples.size(); window += 1600) {
        SCOPED_TRACE(testing::Message() << "window at " << window / 16000.0 << " s");
        EXPECT_GT(left.rms(window, 1600), 0.2);
        EXPECT_GT(right.rms(window, 1600), 0.2);
    }

    // The queue entry and its journal line.
    {
        auto guard = lock_upload_queue(*queue);
        ASSERT_TRUE(guard) << guard.error();
        ASSERT_EQ(guard->manifest().entries.size(), 1u);
        UploadEntry const& entry = guard->manifest().entries[0];
        EXPECT_EQ(entry.id, id);
        EXPECT_EQ(entry.wav_path, wav_path.string());
        EXPECT_EQ(entry.bytes, std::filesystem::file_size(wav_path));
        EXPECT_EQ(entry.explicit_title, "Tone check");
        EXPECT_EQ(entry.status, UploadStatus::Pending);
    }
    std::string const journal_text = zarn::test::read_file(temp / "local" / "upload_journal.jsonl");
    EXPECT_NE(journal_text.find(R"("id":")" + id + R"(","event":"enqueued")"), std::string::npos) << journal_text;
    EXPECT_NE(zarn::test::read_file(temp / "local" / "upload_queue.json").find(id), std::string::npos);

    shell.run_posted();
    std::vector<std::string> events;
    for (auto const& event : shell.emitted())
        events.push_back(
            event.event == "recording:state" ? "state/" + event.payload["phase"].get<std::string>() : event.event);
    EXPECT_EQ(events,
        (std::vector<std::string> { "state/recording", "state/finalizing", "upload-queue:changed", "state/idle" }));
}

}
}
