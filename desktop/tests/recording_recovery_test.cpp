/*
 * Plays out what start-up finds after the program died in the middle of a recording, and checks
 * what recovery makes of it. A test usually places capture files and a marker, runs
 * recover_interrupted_recordings on the harness context, then compares the outcome lists with the
 * files, the upload queue, the journal and the emitted events. The marker ties these together: it
 * goes once the recording is in the queue, and stays when recovery or a stop cannot finish. Two
 * tests get their marker from a real start_recording instead, and the last one checks the marker's
 * text encoding alone.
 */
#include "desktop/recording/recording_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "desktop/recording/recording_marker.h"
#include "desktop/recording/recording_start.h"
#include "desktop/recording/recording_stop.h"
#include "desktop/recording/wav_file.h"
#include "desktop/tests/recording_fakes_support.h"
#include "desktop/upload/upload_journal.h"

namespace zarn::desktop::recording {
namespace {

using test::ramp;
using test::RecordingHarness;

// A capture file as a killed process leaves it: the header's sizes still 0, the samples after it.
void write_killed_capture(std::filesystem::path const& path, std::vector<std::int16_t> const& samples)
{
    // With a size of 0 here, the sample count that recovery arrives at, 16000 in the first test,
    // cannot come from the header.
    auto header = wav_header(WavFormat { 1, 16000 }, 0);
    std::string bytes(reinterpret_cast<char const*>(header.data()), header.size());
    for (std::int16_t const sample : samples) {
        // WAV samples are little-endian. Going through uint16_t keeps sign bits out of the shift:
        // -500 becomes 0xFE0C and is written as 0C, then FE.
        auto const bits = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<char>(bits & 0xff));
        bytes.push_back(static_cast<char>(bits >> 8));
    }
    zarn::test::write_file(path, bytes);
}

// GoogleTest builds a new fixture object for each test, so the harness, with its folders, queue
// and journal, starts afresh and nothing is carried from one test to the next.
class RecordingRecovery : public testing::Test {
protected:
    std::filesystem::path local() const { return h.temp / "local"; }

    // Builds the marker in memory only; place() writes it. The three WAV paths follow from the id
    // in the same way as those of a real start. The folder is created here because the tests put
    // capture files into it without a start having made it.
    RecordingMarker marker(std::string id, bool system_audio = true) const
    {
        std::filesystem::path const folder = h.recordings();
        std::filesystem::create_directories(folder);
        return RecordingMarker {
            .session_id = id,
            .started_at_ms = 1'700'000'000'000,
            .wav_path = folder / (id + ".wav"),
            .mic_wav_path = folder / (id + ".mic.wav"),
            .sys_wav_path = folder / (id + ".sys.wav"),
            .has_system_audio = system_audio,
            .detected_platform = "zoom",
            .detected_title = std::nullopt,
            .explicit_title = "Standup",
        };
    }

    // Puts the marker into the folder where recovery looks. A failed write is reported with EXPECT
    // and gives an empty path, since ASSERT cannot be used in a function that returns a value.
    std::filesystem::path place(RecordingMarker const& m) const
    {
        auto written = write_recording_marker(local(), m);
        EXPECT_TRUE(written) << written.error();
        return written ? *written : std::filesystem::path();
    }

    static std::vector<UploadEntry> queued_in(RecordingHarness& harness)
    {
        // The entries are copied out under the guard, which is gone on return, so that the code
        // under test can lock the queue again afterwards.
        auto guard = lock_upload_queue(*harness.queue);
        EXPECT_TRUE(guard);
        return guard ? guard->manifest().entries : std::vector<UploadEntry> {};
    }
    std::vector<UploadEntry> queued() { return queued_in(h); }

    std::size_t journal_lines()
    {
        auto journal = upload_journal_list_task(*h.journal, std::nullopt);
        EXPECT_TRUE(journal) << journal.error();
        return journal ? journal->size() : 0;
    }

    RecordingHarness h;
};

TEST_F(RecordingRecovery, AKilledStereoRecordingIsMergedQueuedAndAnnouncedOnce)
{
    RecordingMarker const m = marker("rec-20240101T000000");
    write_killed_capture(m.mic_wav_path, ramp(16000, 100));
    // 12000 samples are 0.75 s against the microphone's 1 s, so the merge has to fill up the
    // shorter channel.
    write_killed_capture(m.sys_wav_path, ramp(12000, -500));
    std::filesystem::path const marker_path = place(m);

    RecoveryOutcome const first = recover_interrupted_recordings(*h.context);
    EXPECT_EQ(first.queued, std::vector<std::string> { m.session_id });
    EXPECT_TRUE(first.left.empty());

    test::WavContent const wav = test::read_wav(m.wav_path);
    EXPECT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.samples.size(), 32000u);
    // Samples are interleaved with the microphone first: frame i has it at index 2 * i and the
    // system audio at 2 * i + 1. Frame 15999 lies beyond the 12000 system samples and therefore
    // reads 0.
    EXPECT_EQ(wav.samples[0], 100);
    EXPECT_EQ(wav.samples[1], -500);
    EXPECT_EQ(wav.samples[2 * 15999 + 1], 0);
    EXPECT_FALSE(std::filesystem::exists(m.mic_wav_path));
    EXPECT_FALSE(std::filesystem::exists(m.sys_wav_path));
    EXPECT_FALSE(std::filesystem::exists(marker_path));

    auto entries = queued();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, m.session_id);
    EXPECT_EQ(entries[0].wav_path, m.wav_path.string());
    EXPECT_EQ(entries[0].created_at_ms, m.started_at_ms);
    EXPECT_EQ(entries[0].duration_secs, 1.0);
    // 44 header bytes + 16000 frames * 2 channels * 2 bytes = 64044.
    EXPECT_EQ(entries[0].bytes, 64044u);
    EXPECT_EQ(entries[0].detected_platform, "zoom");
    EXPECT_EQ(entries[0].explicit_title, "Standup");
    EXPECT_EQ(journal_lines(), 1u);
    EXPECT_EQ(h.drain_events(), std::vector<std::string> { "upload-queue:changed" });

    // The next start-up finds nothing to do.
    RecoveryOutcome const second = recover_interrupted_recordings(*h.context);
    EXPECT_TRUE(second.queued.empty() && second.already_queued.empty() && second.left.empty());
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(journal_lines(), 1u);
    // The expected list is the same as before, not an empty one: it covers the events emitted so
    // far, so a second announcement would show up as a second entry.
    EXPECT_EQ(h.drain_events(), std::vector<std::string> { "upload-queue:changed" });
}

// Each row runs in a harness of its own, so that the queue entry, marker and files of one row
// cannot influence the next.
TEST_F(RecordingRecovery, EachWayARecordingCanBeLeftBehind)
{
    std::string const garbage(300, 'g');
    struct Case {
        char const* name;
        // Sets up the files of marker `m`; the marker itself is placed afterwards.
        std::function<void(RecordingMarker const& m)> leave;
        bool system_audio = true;
        // The expected final file: its channels and sample count; 0 channels: nothing is queued.
        std::uint16_t channels;
        std::size_t samples;
        // The files that must be there afterwards, byte for byte as left.
        std::vector<std::string> untouched;
    };
    std::vector<Case> const cases {
        { "no system-audio file: the microphone alone",
            [](RecordingMarker const& m) { write_killed_capture(m.mic_wav_path, ramp(800, 7)); }, true, 1, 800, {} },
        { "a system-audio capture that never started: the microphone alone, its file gone as the stop does",
            [](RecordingMarker const& m) {
                write_killed_capture(m.mic_wav_path, ramp(800, 7));
                // A header with no samples after it. Because the marker says there was no system
                // audio, this file must not become a silent second channel.
                write_killed_capture(m.sys_wav_path, {});
            },
            false, 1, 800, {} },
        { "an unrepairable system-audio file: the microphone alone, that file left as it is",
            [&](RecordingMarker const& m) {
                write_killed_capture(m.mic_wav_path, ramp(800, 7));
                // 300 times the letter g contains no WAV header, so there is nothing to repair
                // from. Recovery keeps a file it cannot read, while the captures it has used are
                // removed.
                zarn::test::write_file(m.sys_wav_path, garbage);
            },
            true, 1, 800, { ".sys.wav" } },
        { "killed during the merge: the partial final file is made again",
            [](RecordingMarker const& m) {
                // Both captures are complete here; the broken file is the 300-sample final one.
                // The merge is as long as the longer capture: 1200 frames * 2 channels = 2400
                // samples.
                test::write_wav(m.mic_wav_path, 1, 16000, ramp(1000, 7));
                test::write_wav(m.sys_wav_path, 1, 16000, ramp(1200, 9));
                write_killed_capture(m.wav_path, ramp(300, 1));
            },
            true, 2, 2400, {} },
        { "killed after the merge, before the enqueue: the final file as it is",
            [](RecordingMarker const& m) { test::write_wav(m.wav_path, 2, 16000, ramp(600, 3)); }, true, 2, 600, {} },
        { "an unrepairable microphone file: nothing changes",
            [&](RecordingMarker const& m) {
                zarn::test::write_file(m.mic_wav_path, garbage);
                // The system audio could be repaired, but it is not queued without its microphone
                // file, and its header must not be touched either.
                write_killed_capture(m.sys_wav_path, ramp(500, 1));
            },
            true, 0, 0, { ".mic.wav", ".sys.wav" } },
        { "no file at all (a folder not mounted yet): nothing changes", [](RecordingMarker const&) {}, true, 0, 0, {} },
    };
    int round = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHarness fresh;
        // marker() points into the fixture's folder, so the three paths are redirected to the
        // fresh harness below. The counter gives each row its own id.
        RecordingMarker m = marker("rec-2024010" + std::to_string(++round) + "T000000", c.system_audio);
        m.wav_path = fresh.recordings() / (m.session_id + ".wav");
        m.mic_wav_path = fresh.recordings() / (m.session_id + ".mic.wav");
        m.sys_wav_path = fresh.recordings() / (m.session_id + ".sys.wav");
        std::filesystem::create_directories(fresh.recordings());
        c.leave(m);
        auto written = write_recording_marker(fresh.temp / "local", m);
        ASSERT_TRUE(written) << written.error();
        std::map<std::string, std::string> before;
        // The contents have to be read before recovery runs, as a repair could rewrite a file in
        // place.
        for (auto const& suffix : c.untouched)
            before[suffix] = zarn::test::read_file(fresh.recordings() / (m.session_id + suffix));

        RecoveryOutcome const outcome = recover_interrupted_recordings(*fresh.context);
        for (auto const& [suffix, bytes] : before)
            EXPECT_EQ(zarn::test::read_file(fresh.recordings() / (m.session_id + suffix)), bytes) << suffix;
        std::vector<UploadEntry> const entries = queued_in(fresh);
        if (c.channels == 0) {
            EXPECT_EQ(outcome.left, std::vector<std::string> { m.session_id });
            EXPECT_TRUE(entries.empty());
            EXPECT_TRUE(std::filesystem::exists(*written)) << "the marker stays for the next start-up";
            EXPECT_FALSE(std::filesystem::exists(m.wav_path));
            continue;
        }
        EXPECT_EQ(outcome.queued, std::vector<std::string> { m.session_id });
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].bytes, std::filesystem::file_size(m.wav_path));
        test::WavContent const wav = test::read_wav(m.wav_path);
        EXPECT_EQ(wav.channels, c.channels);
        EXPECT_EQ(wav.samples.size(), c.samples);
        // The integer division turns samples into frames and is exact for these rows: 2400 / 2 =
        // 1200 frames, and 1200 / 16000 = 0.075 s.
        EXPECT_DOUBLE_EQ(entries[0].duration_secs, static_cast<double>(c.samples / c.channels) / 16000.0);
        EXPECT_FALSE(std::filesystem::exists(*written));
        EXPECT_FALSE(std::filesystem::exists(m.mic_wav_path));
        // Among the rows that end in the queue, only the one with the unrepairable system-audio
        // file lists an untouched file, so only there may .sys.wav remain.
        EXPECT_EQ(std::filesystem::exists(m.sys_wav_path), !c.untouched.empty());
    }
}

TEST_F(RecordingRecovery, ARecordingQueuedBeforeTheCrashIsNotQueuedTwice)
{
    // The process died after the enqueue, before it removed the marker.
    RecordingMarker const m = marker("rec-20240101T000000");
    test::write_wav(m.wav_path, 2, 16000, ramp(600, 3));
    UploadEntry entry = new_upload_entry(
        m.session_id, m.wav_path.string(), m.started_at_ms, 0.5, 2444, std::nullopt, std::nullopt, std::nullopt);
    // A mark to recognise the entry by: one made anew by recovery under the same id would not
    // carry these two attempts.
    entry.attempts = 2;
    ASSERT_TRUE(enqueue_upload(*h.queue, entry));
    std::filesystem::path const marker_path = place(m);

    RecoveryOutcome const outcome = recover_interrupted_recordings(*h.context);
    EXPECT_EQ(outcome.already_queued, std::vector<std::string> { m.session_id });
    EXPECT_TRUE(outcome.queued.empty());
    EXPECT_FALSE(std::filesystem::exists(marker_path));
    auto entries = queued();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].attempts, 2u) << "the entry was replaced";
    // The one journal line comes from the enqueue above. Recovery must add neither a second line
    // nor an event.
    EXPECT_EQ(journal_lines(), 1u);
    EXPECT_TRUE(h.drain_events().empty());
}

TEST_F(RecordingRecovery, MarkersOfThisRunAndUnreadableMarkersAreLeftAlone)
{
    // A recording of this run: its marker is live.
    h.capture->mic.samples = ramp(800, 7);
    auto started = start_recording(*h.context, RecordingStartRequest { .output_dir = h.recordings().string() });
    ASSERT_TRUE(started) << started.error();
    std::filesystem::path const live = recording_marker_path(local(), started->session_id);
    ASSERT_TRUE(std::filesystem::exists(live));
    // Well-formed JSON with a version and an id but without the paths, so it cannot be decoded
    // into a marker.
    std::string const unreadable_bytes = R"({"version":1,"session_id":"rec-x"})";
    zarn::test::write_file(recording_marker_path(local(), "rec-x"), unreadable_bytes);

    RecoveryOutcome const outcome = recover_interrupted_recordings(*h.context);
    EXPECT_TRUE(outcome.queued.empty());
    // The live recording is in neither list: recovery passes over it without reporting it, because
    // its captures are still in use.
    EXPECT_EQ(outcome.left, std::vector<std::string> { "rec-x" });
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_EQ(zarn::test::read_file(recording_marker_path(local(), "rec-x")), unreadable_bytes);
    EXPECT_TRUE(queued().empty());
    ASSERT_TRUE(stop_recording(*h.context));
}

TEST_F(RecordingRecovery, TheMarkerLivesFromTheStartUntilTheRecordingIsQueued)
{
    h.capture->mic.samples = ramp(800, 7);
    h.capture->system.samples = ramp(400, 1);
    // The hook runs while stop_recording waits for the microphone's reply, the stretch in which a
    // crash would leave the captures unmerged. An ASSERT in the lambda ends only the lambda; the
    // stop carries on.
    h.capture->mic.before_reply = [this] {
        // While the stop runs, the marker still says where everything is.
        auto markers = list_recording_markers(local());
        ASSERT_TRUE(markers && markers->size() == 1u);
        auto read = read_recording_marker(markers->front());
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->mic_wav_path, h.recordings() / (read->session_id + ".mic.wav"));
        EXPECT_EQ(read->sys_wav_path, h.recordings() / (read->session_id + ".sys.wav"));
        EXPECT_EQ(read->wav_path, h.recordings() / (read->session_id + ".wav"));
        EXPECT_TRUE(read->has_system_audio);
        EXPECT_EQ(read->explicit_title, "Retro");
        EXPECT_EQ(read->started_at_ms, static_cast<std::uint64_t>(h.clock->now_unix_ms()));
    };
    auto started = start_recording(
        *h.context, RecordingStartRequest { .output_dir = h.recordings().string(), .title = "Retro" });
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(stop_recording(*h.context));
    auto markers = list_recording_markers(local());
    ASSERT_TRUE(markers);
    EXPECT_TRUE(markers->empty());

    // A stop that fails keeps its marker, so that the next start-up queues the recording.
    h.capture->mic.before_reply = nullptr;
    // 8000 Hz beside the microphone's 16000 Hz makes the merge fail after the captures have ended,
    // when the marker is what still leads to the recording. The hook was cleared first because it
    // expects the title "Retro".
    h.capture->system.file_rate = 8000;
    h.clock->advance(std::chrono::seconds(5));
    auto again = start_recording(*h.context, RecordingStartRequest { .output_dir = h.recordings().string() });
    ASSERT_TRUE(again) << again.error();
    auto failed = stop_recording(*h.context);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("sample-rate mismatch")) << failed.error();
    EXPECT_TRUE(std::filesystem::exists(recording_marker_path(local(), again->session_id)));
}

TEST_F(RecordingRecovery, WithoutAnUploadQueueNothingIsTouched)
{
    RecordingMarker const m = marker("rec-20240101T000000");
    write_killed_capture(m.mic_wav_path, ramp(800, 7));
    std::string const mic_bytes = zarn::test::read_file(m.mic_wav_path);
    std::filesystem::path const marker_path = place(m);
    // This queue was never installed, so it cannot take entries. Recovery has to find that out
    // before it repairs or merges anything, or it would use up the captures with nowhere to queue
    // the result.
    h.context->services.upload_queue = std::make_shared<UploadQueue>(h.clock, h.journal);

    RecoveryOutcome const outcome = recover_interrupted_recordings(*h.context);
    EXPECT_TRUE(outcome.queued.empty() && outcome.left.empty());
    EXPECT_EQ(zarn::test::read_file(m.mic_wav_path), mic_bytes);
    EXPECT_FALSE(std::filesystem::exists(m.wav_path));
    EXPECT_TRUE(std::filesystem::exists(marker_path));
}

TEST_F(RecordingRecovery, MarkersKeepPathsThatAreNotUtf8)
{
    RecordingMarker m = marker("rec-20240101T000000");
    // The byte 0xE9 followed by a space is not valid UTF-8, so JSON text cannot carry it as it is.
    // Such bytes are written as %XX, and so is the percent sign itself (%25), which keeps decoding
    // unambiguous. Slashes stay readable.
    m.mic_wav_path = std::filesystem::path("/tmp/Jos\xe9 100%/a b\n.mic.wav");
    std::string const encoded = encode_recording_marker(m);
    EXPECT_NE(encoded.find(R"("mic_wav_path":"/tmp/Jos%E9%20100%25/a%20b%0A.mic.wav")"), std::string::npos) << encoded;
    auto decoded = decode_recording_marker(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, m);
    // A percent sign needs two hexadecimal digits after it: %E is cut short and G is not a digit.
    // Refusing such text keeps a damaged marker from decoding to some other path.
    for (std::string_view bad : { R"("%E")", R"("%G0")", R"("")" }) {
        std::string text = encoded;
        std::string const key = R"("mic_wav_path":)";
        std::size_t const at = text.find(key) + key.size();
        // Replaces the value together with its quotes, up to the next comma. This works because
        // the encoded path contains no comma.
        text.replace(at, text.find(',', at) - at, bad);
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_recording_marker(text));
    }
}

}
}
