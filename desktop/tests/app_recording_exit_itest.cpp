// A logout or shutdown during a meeting: the backend (zarn-test-shell, the program's own pieces
// behind the loopback shell) records real tones from a private PulseAudio server, gets SIGTERM,
// and ends with exit code 0 after its exit hooks stopped the recording, merged the stereo file and
// queued it, as the tray's Quit would.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "desktop/recording/wav_file.h"
#include "desktop/tests/test_shell_output.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
namespace process = common::process;
using test::read_line;

TEST(AppRecordingExit, TerminationDuringARecordingQueuesTheStereoFileAndExitsWithZero)
{
    zarn::test::TempFolder temp("zarn-recording-exit");
    auto pulse = zarn::test::PulseDaemon::start(temp / "pulse");
    ASSERT_TRUE(pulse) << pulse.error();
    zarn::test::write_file(temp / "mic.raw", zarn::test::sine_s16le(440.0, 44100, 10.0, 1, 0.5));
    zarn::test::write_file(temp / "sys.raw", zarn::test::sine_s16le(1000.0, 48000, 10.0, 2, 0.5));
    auto mic_player = (*pulse)->play_raw(zarn::test::PulseDaemon::mic_feed_sink, temp / "mic.raw", 44100, 1);
    ASSERT_TRUE(mic_player) << mic_player.error();
    auto sys_player = (*pulse)->play_raw(zarn::test::PulseDaemon::speakers_sink, temp / "sys.raw", 48000, 2);
    ASSERT_TRUE(sys_player) << sys_player.error();

    for (auto folder : { "home", "data", "state", "runtime" })
        std::filesystem::create_directories(temp / folder);
    process::SpawnOptions options { .program = ZARN_TEST_SHELL_EXECUTABLE };
    options.environment_removals = { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS" };
    options.environment_additions = {
        { "PULSE_SERVER", (*pulse)->server() },
        { "HOME", (temp / "home").string() },
        { "XDG_DATA_HOME", (temp / "data").string() },
        { "XDG_STATE_HOME", (temp / "state").string() },
        { "XDG_RUNTIME_DIR", (temp / "runtime").string() },
        { "ZARN_LOG", "warn" },
    };
    // Standard input stays open: its end would be another way to end the shell.
    options.stdin_mode = process::Stdio::Pipe;
    options.stdout_mode = process::Stdio::Pipe;
    options.stderr_mode = process::Stdio::Inherit;
    auto shell = process::spawn(options);
    ASSERT_TRUE(shell) << shell.error().message();
    auto const stdin_end = shell->take_stdin();
    auto const stdout_end = shell->take_stdout();

    auto ready = common::json::parse(read_line(stdout_end.get(), 30s));
    ASSERT_TRUE(ready) << "no ready line: " << ready.error().to_string();
    std::string const origin = (*ready)["origin"].get<std::string>();
    std::string const page = (*ready)["windows"]["main"].get<std::string>();
    std::string const key = page.substr(page.find("zarnTestKey=") + std::string_view("zarnTestKey=").size());

    // A freshly started server takes a second or so before its null sinks pass audio on.
    std::this_thread::sleep_for(1500ms);
    std::filesystem::path const folder = temp / "meetings";
    auto client = common::http::HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    auto started = client->perform(common::http::HttpRequest {
        .method = "POST",
        .url = origin + "/ipc/recording_start",
        .headers = { { "Origin", origin }, { "Zarn-Test-Key", key }, { "Content-Type", "application/json" } },
        .body = common::json::write(Value { { "outputDir", folder.string() }, { "title", "Logout check" } }),
    });
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_EQ(started->status, 200) << started->body;
    auto const reply = common::json::parse(started->body);
    ASSERT_TRUE(reply) << reply.error().to_string();
    std::string const id = (*reply)["session_id"].get<std::string>();
    EXPECT_EQ((*reply)["channels"], 2);

    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
    auto ended = shell->wait_for(60s);
    ASSERT_TRUE(ended && *ended) << "the shell did not end after SIGTERM";
    EXPECT_EQ((*ended)->code(), 0) << (*ended)->text();

    // The stereo file alone in the folder: the capture files were merged and removed.
    std::filesystem::path const wav_path = folder / (id + ".wav");
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<std::filesystem::path> { wav_path });
    auto reader = recording::WavReader::open(wav_path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->format().channels, 2);
    EXPECT_EQ(reader->format().sample_rate, 16000u);
    std::uint64_t frames = 0;
    std::uint64_t loud_right = 0;
    for (std::uint64_t i = 0;; ++i) {
        auto sample = reader->read_sample();
        ASSERT_TRUE(sample) << sample.error();
        if (!*sample)
            break;
        if (i % 2 == 1) {
            ++frames;
            loud_right += std::abs(**sample) > 8000 ? 1 : 0;
        }
    }
    // About two seconds were recorded, and the system tone is in the right channel.
    EXPECT_GT(frames, 16000u * 3 / 2);
    EXPECT_LT(frames, 16000u * 5);
    EXPECT_GT(loud_right, frames / 4);

    // The queue's entry and its journal line, in the program's local data folder.
    std::filesystem::path const local = temp / "state" / "dev.zarn.desktop";
    auto manifest = common::json::parse(zarn::test::read_file(local / "upload_queue.json"));
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    ASSERT_EQ((*manifest)["entries"].size(), 1u);
    EXPECT_EQ((*manifest)["entries"][0]["id"], id);
    EXPECT_EQ((*manifest)["entries"][0]["wav_path"], wav_path.string());
    EXPECT_EQ((*manifest)["entries"][0]["status"], "pending");
    std::string const journal = zarn::test::read_file(local / "upload_journal.jsonl");
    EXPECT_NE(journal.find(R"("id":")" + id + R"(","event":"enqueued")"), std::string::npos) << journal;
}

}
}
