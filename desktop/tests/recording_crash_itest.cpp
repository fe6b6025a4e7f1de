// A recording whose process is killed (SIGKILL) survives: a child run of this binary records real
// tones from a private PulseAudio server (440 Hz into the microphone, 1000 Hz on the speakers) and
// is killed (SIGKILL) right after the start, mid-way, and in the middle of the stop's merge. Each time the
// next start-up (the upload queue and journal loaded from disk, then the recovery) queues one
// stereo file whose length is within 2 s of what was recorded, and a second start-up does nothing.
#include "desktop/recording/recording_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include <fmt/core.h>

#include "common/files/atomic_write.h"
#include "common/files/data_folders.h"
#include "common/process/spawn.h"
#include "common/time/clock_system.h"
#include "desktop/recording/recording_marker.h"
#include "desktop/recording/recording_start.h"
#include "desktop/recording/recording_stop.h"
#include "desktop/recording/wav_file.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_queue.h"
#include "platform/audio/pulse_capture_facility.h"
#include "platform/shell/shell_fake.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

using namespace std::chrono_literals;

// Set in the child run: its work folder, the PulseAudio server and where it is to be killed.
constexpr char child_folder_variable[] = "ZARN_RECORDING_CRASH_FOLDER";
constexpr char child_server_variable[] = "ZARN_RECORDING_CRASH_PULSE";
constexpr char child_point_variable[] = "ZARN_RECORDING_CRASH_POINT";

// How long the child records before it is killed mid-way, or before it stops.
constexpr auto recording_length = 4000ms;

double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

common::files::DataFolders data_folders(std::filesystem::path const& work)
{
    auto folders = common::files::DataFolders::create(
        "dev.zarn.crash", [work](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_STATE_HOME")
                return (work / "state").string();
            if (name == "XDG_DATA_HOME")
                return (work / "data").string();
            return std::nullopt;
        });
    EXPECT_TRUE(folders) << folders.error();
    return *folders;
}

// One run of the program, as far as recordings go: the queue and journal loaded by start-up.
struct ProgramRun {
    std::shared_ptr<UploadJournal> journal = std::make_shared<UploadJournal>();
    std::shared_ptr<UploadQueue> queue;
    std::shared_ptr<RecordingContext> context;

    ProgramRun(std::filesystem::path const& work, platform::shell::Shell* shell,
        std::shared_ptr<platform::audio::CaptureFacility> facility)
    {
        common::files::DataFolders const folders = data_folders(work);
        auto clock = std::make_shared<common::SystemClock>();
        queue = std::make_shared<UploadQueue>(clock, journal);
        init_upload_queue(*queue, folders);
        init_upload_journal(*journal, folders);
        auto store = std::make_shared<RecordingStore>();
        RecordingServices services;
        services.shell = shell;
        if (facility)
            services.capture = capture_bodies(std::move(facility), *store);
        services.upload_queue = queue;
        services.clock = clock;
        services.folders.local_data_dir = [folders] { return folders.local(); };
        context = std::make_shared<RecordingContext>(RecordingContext { std::move(store), std::move(services) });
    }

    std::vector<UploadEntry> entries()
    {
        auto guard = lock_upload_queue(*queue);
        EXPECT_TRUE(guard) << guard.error();
        return guard ? guard->manifest().entries : std::vector<UploadEntry> {};
    }
};

void write_status(std::filesystem::path const& work, std::string const& line)
{
    ASSERT_TRUE(common::files::write_file_atomically(work / "status", line));
}

// The child's part: record until killed (or, for the merge, stop when told to by SIGCONT).
void run_child(std::filesystem::path const& work, std::string const& server, std::string const& point)
{
    ProgramRun run(work, nullptr, platform::audio::make_pulse_capture_facility({}, server));
    double const begun = monotonic_seconds();
    auto started = start_recording(*run.context,
        RecordingStartRequest {
            .output_dir = (work / "out").string(), .input_device = std::nullopt, .title = "Crash check" });
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(started->channels, 2);
    write_status(work, fmt::format("started {} {} {}", begun, monotonic_seconds(), started->session_id));
    if (point != "merge") {
        std::this_thread::sleep_for(120s);
        return;
    }
    std::this_thread::sleep_for(recording_length);
    write_status(work, fmt::format("stopping {}", monotonic_seconds()));
    // The stop halts itself inside the merge, for the parent to kill it there: no file of this
    // process may now outgrow the capture files by more than 3 s of audio (they grow by well
    // under that before they are finalized), so the stereo file, twice their size, hits the limit
    // part way. The write that would pass it raises SIGXFSZ, whose handler stops the process.
    std::uintmax_t largest = 0;
    for (auto const& entry : std::filesystem::directory_iterator(work / "out"))
        largest = std::max<std::uintmax_t>(largest, entry.file_size());
    std::signal(SIGXFSZ, [](int) { std::raise(SIGSTOP); });
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(largest + 96 * 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto stopped = stop_recording(*run.context);
    write_status(work, stopped ? "stopped" : "stop failed: " + stopped.error());
}

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the status file starts with `prefix`; its words.
std::vector<std::string> wait_for_status(std::filesystem::path const& work, std::string const& prefix)
{
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string const text = read_text(work / "status");
        if (text.starts_with(prefix)) {
            std::vector<std::string> words;
            std::istringstream in(text);
            for (std::string word; in >> word;)
                words.push_back(word);
            return words;
        }
        if (text.starts_with("stop failed"))
            break;
        std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no status " << prefix << "; last: " << read_text(work / "status");
    return {};
}

// The state letter of /proc/{pid}/stat: 'T' stopped, 'Z' ended, ...
char process_state(int pid)
{
    std::string const stat = read_text(fmt::format("/proc/{}/stat", pid));
    std::size_t const end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 'Z' : stat[end + 2];
}

bool wait_until_stopped(int pid)
{
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        char const state = process_state(pid);
        if (state == 'T' || state == 't')
            return true;
        if (state == 'Z' || state == 'X')
            return false;
        std::this_thread::sleep_for(20us);
    }
    return false;
}

struct Channels {
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;
};

Channels read_stereo(std::filesystem::path const& path)
{
    Channels channels;
    auto reader = WavReader::open(path);
    EXPECT_TRUE(reader) << reader.error();
    if (!reader)
        return channels;
    EXPECT_EQ(reader->format(), (WavFormat { 2, 16000 }));
    for (std::size_t i = 0;; ++i) {
        auto sample = reader->read_sample();
        EXPECT_TRUE(sample) << sample.error();
        if (!sample || !*sample)
            break;
        (i % 2 == 0 ? channels.left : channels.right).push_back(**sample);
    }
    return channels;
}

double rms(std::vector<std::int16_t> const& samples, std::size_t from, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
    return std::sqrt(sum / static_cast<double>(count));
}

TEST(RecordingCrash, AKilledRecordingIsQueuedByTheNextStartUpExactlyOnce)
{
    if (char const* folder = std::getenv(child_folder_variable)) {
        run_child(folder, std::getenv(child_server_variable), std::getenv(child_point_variable));
        return;
    }

    zarn::test::TempFolder temp("zarn-recording-crash");
    auto pulse = zarn::test::PulseDaemon::start(temp / "pulse");
    ASSERT_TRUE(pulse) << pulse.error();
    zarn::test::write_file(temp / "mic.raw", zarn::test::sine_s16le(440.0, 44100, 90.0, 1, 0.5));
    zarn::test::write_file(temp / "sys.raw", zarn::test::sine_s16le(1000.0, 48000, 90.0, 2, 0.5));
    auto mic_player = (*pulse)->play_raw(zarn::test::PulseDaemon::mic_feed_sink, temp / "mic.raw", 44100, 1);
    ASSERT_TRUE(mic_player) << mic_player.error();
    auto sys_player = (*pulse)->play_raw(zarn::test::PulseDaemon::speakers_sink, temp / "sys.raw", 48000, 2);
    ASSERT_TRUE(sys_player) << sys_player.error();
    // A freshly started server takes over a second before its null sinks pass audio on.
    std::this_thread::sleep_for(1800ms);

    std::error_code ignored;
    auto const self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    for (std::string const point : { "start", "midway", "merge" }) {
        SCOPED_TRACE("killed " + point);
        {
            std::filesystem::path const work = temp / point;
            std::filesystem::create_directories(work);
            auto child = common::process::spawn({
                .program = self.string(),
                .arguments = { "--gtest_filter=RecordingCrash.AKilledRecordingIsQueuedByTheNextStartUpExactlyOnce" },
                .environment_additions = { { child_folder_variable, work.string() },
                    { child_server_variable, (*pulse)->server() }, { child_point_variable, point } },
                .stdout_mode = common::process::Stdio::Null,
            });
            ASSERT_TRUE(child) << child.error().message();
            std::vector<std::string> const started = wait_for_status(work, "started");
            ASSERT_EQ(started.size(), 4u);
            std::string const id = started[3];
            std::filesystem::path const final_path = work / "out" / (id + ".wav");
            std::filesystem::path const mic_path = work / "out" / (id + ".mic.wav");
            // The audio captured runs from the start's call to the kill; for a kill in the stop,
            // to some moment between the stop's start and the kill.
            double const recording_from = std::stod(started[1]);
            double recorded_least = 0;
            if (point == "start") {
                (void)child->kill_and_reap();
                recorded_least = monotonic_seconds();
            } else if (point == "midway") {
                std::this_thread::sleep_for(recording_length);
                recorded_least = monotonic_seconds();
                (void)child->kill_and_reap();
            } else {
                std::vector<std::string> const stopping = wait_for_status(work, "stopping");
                ASSERT_EQ(stopping.size(), 2u);
                recorded_least = std::stod(stopping[1]);
                ASSERT_TRUE(wait_until_stopped(child->pid())) << read_text(work / "status");
                // Inside the merge: the stereo file is part written, the capture files still there.
                std::error_code missing;
                EXPECT_TRUE(std::filesystem::exists(mic_path));
                std::uintmax_t const partial = std::filesystem::file_size(final_path, missing);
                ASSERT_FALSE(missing) << "not stopped in the merge: " << missing.message();
                EXPECT_GT(partial, wav_header_bytes);
                (void)child->kill_and_reap();
            }
            double const recorded_most = monotonic_seconds();
            if (point == "midway") {
                // Killed mid-way, each capture file is already a valid WAV up to at most 2 s
                // before its end, without any repair.
                for (auto const& suffix : { ".mic.wav", ".sys.wav" }) {
                    std::filesystem::path const capture = work / "out" / (id + suffix);
                    auto reader = WavReader::open(capture);
                    ASSERT_TRUE(reader) << reader.error();
                    std::uint64_t const on_disk = (std::filesystem::file_size(capture) - wav_header_bytes) / 2;
                    EXPECT_GT(on_disk, 16000u) << suffix;
                    EXPECT_LE(reader->sample_count(), on_disk) << suffix;
                    EXPECT_LT(on_disk - reader->sample_count(), 32000u) << suffix;
                }
            }

            // The next start-up.
            platform::shell::ShellFake shell { platform::shell::ShellHooks {} };
            ProgramRun next(work, &shell, nullptr);
            RecoveryOutcome const outcome = recover_interrupted_recordings(*next.context);
            EXPECT_EQ(outcome.queued, std::vector<std::string> { id });
            EXPECT_TRUE(outcome.left.empty());
            std::vector<UploadEntry> const entries = next.entries();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].id, id);
            EXPECT_EQ(entries[0].wav_path, final_path.string());
            EXPECT_EQ(entries[0].explicit_title, "Crash check");
            EXPECT_EQ(entries[0].bytes, std::filesystem::file_size(final_path));
            std::vector<std::filesystem::path> files;
            for (auto const& entry : std::filesystem::directory_iterator(work / "out"))
                files.push_back(entry.path());
            EXPECT_EQ(files, std::vector<std::filesystem::path> { final_path });

            Channels const audio = read_stereo(final_path);
            double const seconds = static_cast<double>(audio.left.size()) / 16000.0;
            EXPECT_GT(seconds, recorded_least - recording_from - 2.0);
            EXPECT_LT(seconds, recorded_most - recording_from + 2.0);
            EXPECT_NEAR(entries[0].duration_secs, seconds, 1e-9);
            if (seconds > 2.0) {
                // Real sound, each in its channel: the microphone's tone left, the speakers' right.
                std::size_t const middle = audio.left.size() / 2 - 8000;
                EXPECT_GT(rms(audio.left, middle, 16000), 0.2);
                EXPECT_GT(rms(audio.right, 0, audio.right.size()), 0.1);
            }
            shell.run_posted();
            ASSERT_EQ(shell.emitted().size(), 1u);
            EXPECT_EQ(shell.emitted()[0].event, "upload-queue:changed");
            std::string const journal = read_text(work / "state" / "dev.zarn.crash" / "upload_journal.jsonl");
            EXPECT_NE(journal.find(R"("id":")" + id + R"(","event":"enqueued")"), std::string::npos) << journal;

            // And the start-up after that has nothing left to do.
            platform::shell::ShellFake quiet { platform::shell::ShellHooks {} };
            ProgramRun after(work, &quiet, nullptr);
            RecoveryOutcome const again = recover_interrupted_recordings(*after.context);
            EXPECT_TRUE(again.queued.empty() && again.already_queued.empty() && again.left.empty());
            EXPECT_EQ(after.entries().size(), 1u);
            quiet.run_posted();
            EXPECT_TRUE(quiet.emitted().empty());
            EXPECT_EQ(read_text(work / "state" / "dev.zarn.crash" / "upload_journal.jsonl"), journal);
            EXPECT_EQ(std::filesystem::file_size(final_path), entries[0].bytes);
        }
    }
}

}
}
