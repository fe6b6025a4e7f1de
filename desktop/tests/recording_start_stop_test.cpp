/*
 * Takes recordings through start_recording and stop_recording with scripted captures and a fake
 * clock, and checks the results in files, upload queue, events and store. A start checks the
 * store, settles the folder and a free session id, then brings up both captures; system audio may
 * fail, the microphone may not. A stop takes the session out of the store, collects the captures,
 * merges them into the final file and queues it. Tests with several cases build a fresh harness
 * for each, since ids, events and queue entries add up within one.
 */
#include "desktop/recording/recording_start.h"
#include "desktop/recording/recording_stop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>

#include "common/json/json_value.h"
#include "desktop/recording/recording_marker.h"
#include "desktop/tests/recording_fakes_support.h"
#include "desktop/upload/upload_journal.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

using test::ramp;
using test::RecordingHarness;

class RecordingStartStop : public testing::Test {
protected:
    // The device name is an arbitrary one that the first test looks for again in the fake capture,
    // to show that the request's choice reaches it.
    RecordingStartRequest into_recordings(std::optional<std::string> title = std::nullopt)
    {
        return RecordingStartRequest {
            .output_dir = h.recordings().string(), .input_device = "pulse:mic-1", .title = title
        };
    }

    std::vector<UploadEntry> queued()
    {
        // The guard lives only as long as this call and the entries are returned as a copy, so a
        // later stop can lock the queue for its own enqueue.
        auto guard = lock_upload_queue(*h.queue);
        EXPECT_TRUE(guard);
        return guard ? guard->manifest().entries : std::vector<UploadEntry> {};
    }

    RecordingHarness h;
};

TEST_F(RecordingStartStop, StereoRecordingIsMergedQueuedAndAnnouncedInOrder)
{
    h.capture->mic.samples = ramp(16000, 100);
    // The system audio is 4000 samples shorter than the microphone, so the last quarter of the
    // merged file has to be filled up.
    h.capture->system.samples = ramp(12000, -500);
    h.capture->mic.duration_secs = 1.0;

    auto started = start_recording(*h.context, into_recordings("Weekly sync"));
    ASSERT_TRUE(started) << started.error();
    // 2024-01-01T00:00:00Z in the local time zone, "rec-" and fifteen characters.
    EXPECT_EQ(started->session_id, session_id_for_time(h.clock->now_unix_ms()));
    EXPECT_TRUE(std::regex_match(started->session_id, std::regex("rec-[0-9]{8}T[0-9]{6}"))) << started->session_id;
    EXPECT_EQ(started->sample_rate, 16000u);
    EXPECT_EQ(started->channels, 2);
    std::filesystem::path const final_path = h.recordings() / (started->session_id + ".wav");
    EXPECT_EQ(started->wav_path, final_path.string());
    EXPECT_EQ(h.capture->last_input_device(), "pulse:mic-1");
    EXPECT_TRUE(is_recording_active(*h.context->store));
    // The UI callback for the start has already run when start_recording returns; the reset
    // follows with the stop.
    EXPECT_EQ(*h.ui_calls, std::vector<std::string> { "started" });

    auto stopped = stop_recording(*h.context);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->session_id, started->session_id);
    EXPECT_EQ(stopped->wav_path, final_path.string());
    EXPECT_EQ(stopped->duration_secs, 1.0);
    // 44 header bytes + 16000 frames * 2 channels * 2 bytes = 64044.
    EXPECT_EQ(stopped->bytes, 64044u);

    test::WavContent const wav = test::read_wav(final_path);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 16000u);
    ASSERT_EQ(wav.samples.size(), 32000u);
    EXPECT_EQ(wav.samples[0], 100);
    EXPECT_EQ(wav.samples[1], -500);
    // Frame i holds the microphone at index 2 * i and the system audio at 2 * i + 1. The last real
    // system sample is in frame 11999: -500 + 999 = 499. From frame 12000 on that channel is 0,
    // while the microphone goes on with 100 + 0 = 100.
    EXPECT_EQ(wav.samples[2 * 11999 + 1], static_cast<std::int16_t>(-500 + 11999 % 1000));
    EXPECT_EQ(wav.samples[2 * 12000], static_cast<std::int16_t>(100 + 12000 % 1000));
    EXPECT_EQ(wav.samples[2 * 12000 + 1], 0);
    EXPECT_EQ(wav.samples[2 * 15999 + 1], 0);
    // The two capture files go once the final file holds their samples.
    EXPECT_FALSE(std::filesystem::exists(h.recordings() / (started->session_id + ".mic.wav")));
    EXPECT_FALSE(std::filesystem::exists(h.recordings() / (started->session_id + ".sys.wav")));

    auto entries = queued();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, started->session_id);
    EXPECT_EQ(entries[0].wav_path, final_path.string());
    EXPECT_EQ(entries[0].created_at_ms, static_cast<std::uint64_t>(h.clock->now_unix_ms()));
    EXPECT_EQ(entries[0].bytes, 64044u);
    EXPECT_EQ(entries[0].explicit_title, "Weekly sync");
    auto journal = upload_journal_list_task(*h.journal, std::nullopt);
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_EQ(journal->size(), 1u);
    EXPECT_EQ((*journal)[0].event, JournalEventKind::Enqueued);

    EXPECT_FALSE(is_recording_active(*h.context->store));
    // The order matters to listeners: the queue change comes before idle, so whoever reacts to
    // idle finds the recording already queued.
    EXPECT_EQ(h.drain_events(),
        (std::vector<std::string> { "recording:state/recording", "recording:state/finalizing", "upload-queue:changed",
            "recording:state/idle" }));
    EXPECT_EQ(*h.ui_calls, (std::vector<std::string> { "started", "reset" }));
    auto const emitted = h.shell->emitted();
    // The indexes follow the event order above: 0 recording, 1 finalizing, 3 idle. Finalizing is
    // no longer active but still names the file, whereas idle has no session at all.
    EXPECT_EQ(emitted[0].payload["session_id"], started->session_id);
    EXPECT_EQ(emitted[0].payload["active"], true);
    EXPECT_EQ(emitted[1].payload["active"], false);
    EXPECT_EQ(emitted[1].payload["wav_path"], final_path.string());
    EXPECT_TRUE(emitted[3].payload["session_id"].is_null());
}

TEST_F(RecordingStartStop, SystemAudioThatCannotStartOrFailsLaterLeavesAMicrophoneOnlyRecording)
{
    struct Case {
        char const* name;
        bool fails_at_start;
        bool exits_silently;
    };
    // With both flags false the last branch below applies: the capture reports ready and fails
    // only when its result is collected.
    for (Case const c : { Case { "readiness error", true, false }, Case { "thread ends unreported", false, true },
             Case { "capture fails later", false, false } }) {
        SCOPED_TRACE(c.name);
        RecordingHarness fresh;
        fresh.capture->mic.samples = ramp(800, 7);
        if (c.fails_at_start)
            fresh.capture->system.readiness_error = "default render endpoint: no sink";
        else if (c.exits_silently)
            fresh.capture->system.exits_before_readiness = true;
        else
            fresh.capture->system.result_error = "next packet: server gone";

        auto started
            = start_recording(*fresh.context, RecordingStartRequest { .output_dir = fresh.recordings().string() });
        ASSERT_TRUE(started) << started.error();
        // The start can report only what it knows by then. A capture that fails later still counts
        // as a second channel here, although the final file turns out mono.
        EXPECT_EQ(started->channels, (c.fails_at_start || c.exits_silently) ? 1 : 2);
        auto stopped = stop_recording(*fresh.context);
        ASSERT_TRUE(stopped) << stopped.error();
        // 44 + 800 * 2 = 1644 bytes, the size of a mono file: the failed system audio does not
        // leave a silent channel behind.
        EXPECT_EQ(stopped->bytes, 44u + 800u * 2u);
        test::WavContent const wav = test::read_wav(fresh.recordings() / (started->session_id + ".wav"));
        EXPECT_EQ(wav.channels, 1);
        EXPECT_EQ(wav.samples, ramp(800, 7));
        EXPECT_FALSE(std::filesystem::exists(fresh.recordings() / (started->session_id + ".sys.wav")));
        EXPECT_FALSE(std::filesystem::exists(fresh.recordings() / (started->session_id + ".mic.wav")));
    }
}

TEST_F(RecordingStartStop, MicrophoneThatCannotStartFailsTheStartAndLeavesNoSystemAudioFile)
{
    // A case without a readiness error stands for a recorder that ends without reporting anything;
    // the start must then supply an error text of its own instead of waiting on.
    struct Case {
        std::optional<std::string> readiness_error;
        std::string expected;
    };
    for (Case const& c : { Case { "no default input device", "no default input device" },
             Case { std::nullopt, "recorder thread aborted before reporting readiness" } }) {
        SCOPED_TRACE(c.expected);
        RecordingHarness fresh;
        if (c.readiness_error)
            fresh.capture->mic.readiness_error = c.readiness_error;
        else
            fresh.capture->mic.exits_before_readiness = true;
        fresh.capture->system.samples = ramp(100, 1);
        auto started
            = start_recording(*fresh.context, RecordingStartRequest { .output_dir = fresh.recordings().string() });
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected);
        // The system-audio capture was already under way when the microphone failed. The start has
        // to end it before returning, and the empty folder below shows that its file is removed
        // too.
        EXPECT_EQ(fresh.capture->system_runs_ended(), 1);
        EXPECT_TRUE(std::filesystem::is_empty(fresh.recordings()));
        EXPECT_FALSE(is_recording_active(*fresh.context->store));
        // Neither an event nor a UI call may come from a start that fails: listeners would be told
        // of a recording that does not exist.
        EXPECT_TRUE(fresh.drain_events().empty());
        EXPECT_TRUE(fresh.ui_calls->empty());
    }
}

TEST_F(RecordingStartStop, RefusedStartsChangeNothingAndOtherStartsClearMuteAndLists)
{
    RecordingStore& store = *h.context->store;
    // Sets both mute flags and one note, so that a start which clears the store can be told from
    // one that leaves it alone.
    auto mark_state = [&] {
        store.mic_muted->store(true);
        store.system_muted->store(true);
        store.notes.lock()->push_back("old note");
    };

    // Blocked: the reason itself is the error, blanks included; nothing is cleared.
    mark_state();
    *store.blocked_reason.lock() = "  signed out ";
    auto blocked = start_recording(*h.context, into_recordings());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "  signed out ");
    EXPECT_TRUE(store.mic_muted->load());
    *store.blocked_reason.lock() = std::nullopt;

    // A start that gets past the checks clears both flags and the lists, even when it fails later.
    std::filesystem::create_directories(h.temp / "blocker-parent");
    // A regular file in the place of a parent folder makes creating the folder fail with ENOTDIR,
    // which is error 20 on Linux. By then the checks are passed and the store is cleared.
    zarn::test::write_file(h.temp / "blocker-parent" / "file", "x");
    auto bad_folder = start_recording(
        *h.context, RecordingStartRequest { .output_dir = (h.temp / "blocker-parent" / "file" / "sub").string() });
    ASSERT_FALSE(bad_folder);
    EXPECT_EQ(bad_folder.error(), "create recordings dir: Not a directory (os error 20)");
    EXPECT_FALSE(store.mic_muted->load());
    EXPECT_FALSE(store.system_muted->load());
    EXPECT_TRUE(store.notes.lock()->empty());

    ASSERT_TRUE(start_recording(*h.context, into_recordings()));
    // Sets the flags again during the running recording. A refused second start must not unmute it
    // or drop its notes.
    mark_state();
    auto second = start_recording(*h.context, into_recordings());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a recording is already in progress");
    EXPECT_TRUE(store.mic_muted->load());
    EXPECT_EQ(store.notes.lock()->size(), 1u);
    ASSERT_TRUE(stop_recording(*h.context));
}

TEST_F(RecordingStartStop, FolderComesFromOutputDirDocumentsOrTheLocalDataFolder)
{
    // An empty outputDir behaves like an absent one: Documents/Zarn.
    auto started = start_recording(*h.context, RecordingStartRequest { .output_dir = "" });
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(std::filesystem::path(started->wav_path).parent_path(), h.documents() / "Zarn");
    ASSERT_TRUE(stop_recording(*h.context));

    // Without a documents folder the start falls back to "recordings" in the local data folder.
    // This replacement stays in force for the next step, where the local folder fails as well and
    // no fallback is left.
    h.context->services.folders.documents_dir
        = []() -> std::expected<std::filesystem::path, std::string> { return std::unexpected("no documents"); };
    started = start_recording(*h.context, RecordingStartRequest {});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(std::filesystem::path(started->wav_path).parent_path(), h.temp / "local" / "recordings");
    ASSERT_TRUE(stop_recording(*h.context));

    h.context->services.folders.local_data_dir
        = []() -> std::expected<std::filesystem::path, std::string> { return std::unexpected("no home"); };
    started = start_recording(*h.context, RecordingStartRequest {});
    // The error names the last folder tried, not the documents folder that failed before it.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "app local data dir: no home");

    // A non-existent outputDir with missing parents is created whole.
    started = start_recording(*h.context, RecordingStartRequest { .output_dir = (h.temp / "a" / "b" / "c").string() });
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(std::filesystem::path(started->wav_path).parent_path(), h.temp / "a" / "b" / "c");
    ASSERT_TRUE(stop_recording(*h.context));
}

TEST_F(RecordingStartStop, TwoRecordingsStartedWithinOneSecondGetDistinctNames)
{
    // The clock stands still: every start reads the same second.
    std::vector<std::string> ids;
    // Each recording is stopped before the next start, so the ids collide only through the clock,
    // not through a session still running.
    for (int i = 0; i < 3; ++i) {
        auto started = start_recording(*h.context, into_recordings());
        ASSERT_TRUE(started) << started.error();
        ids.push_back(started->session_id);
        ASSERT_TRUE(stop_recording(*h.context));
    }
    EXPECT_EQ(ids[0], session_id_for_time(h.clock->now_unix_ms()));
    // A taken stamp moves on by whole seconds until one is free: the second start goes to +1000
    // ms, the third finds that one used too and goes to +2000 ms.
    EXPECT_EQ(ids[1], session_id_for_time(h.clock->now_unix_ms() + 1000));
    EXPECT_EQ(ids[2], session_id_for_time(h.clock->now_unix_ms() + 2000));
    for (auto const& id : ids)
        EXPECT_TRUE(std::filesystem::exists(h.recordings() / (id + ".wav"))) << id;
    EXPECT_EQ(queued().size(), 3u);

    // A file of that name left by an earlier run moves the stamp on as well.
    zarn::test::TempFolder other("zarn-names");
    std::string const now_id = session_id_for_time(h.clock->now_unix_ms());
    // One leftover of the three file kinds is enough to rule the stamp out. Otherwise the new
    // system-audio capture would land on the old file.
    zarn::test::write_file(other / (now_id + ".sys.wav"), "left over");
    // The last argument is empty, so it is the file in the folder alone that moves the stamp.
    auto names = choose_recording_file_names(other.path(), h.clock->now_unix_ms(), {});
    EXPECT_EQ(names.session_id, session_id_for_time(h.clock->now_unix_ms() + 1000));
    EXPECT_EQ(names.mic_wav_path, other / (names.session_id + ".mic.wav"));
}

// A new run of the program starts with no ids handed out, and its local clock may read a second
// it read before (set back, or the autumn change). The stamp must not land on a pending upload,
// which the enqueue would replace, nor on a leftover recording that start-up has yet to queue.
TEST_F(RecordingStartStop, AStampRepeatedAfterARestartSkipsQueuedAndLeftoverIds)
{
    std::int64_t const now = h.clock->now_unix_ms();
    std::string const pending_id = session_id_for_time(now);
    // The earlier files belong to another folder, so looking into the new recording's folder
    // cannot reveal the clash; the ids have to be compared with the queue and the markers.
    zarn::test::TempFolder elsewhere("zarn-earlier");
    std::string const pending_path = (elsewhere / (pending_id + ".wav")).string();
    ASSERT_TRUE(enqueue_upload(*h.queue,
        new_upload_entry(pending_id, pending_path, 1, 2.0, 44, std::nullopt, std::nullopt, "Earlier meeting")));
    std::string const leftover_id = session_id_for_time(now + 1000);
    auto marker = write_recording_marker(h.temp / "local",
        RecordingMarker { .session_id = leftover_id,
            .wav_path = elsewhere / (leftover_id + ".wav"),
            .mic_wav_path = elsewhere / (leftover_id + ".mic.wav"),
            .sys_wav_path = elsewhere / (leftover_id + ".sys.wav") });
    ASSERT_TRUE(marker) << marker.error();

    auto started = start_recording(*h.context, into_recordings("Later meeting"));
    ASSERT_TRUE(started) << started.error();
    // The current second is taken by the pending upload and the next one by the marker, which
    // leaves +2000 ms as the first free stamp.
    EXPECT_EQ(started->session_id, session_id_for_time(now + 2000));
    ASSERT_TRUE(stop_recording(*h.context));

    auto entries = queued();
    ASSERT_EQ(entries.size(), 2u);
    // The earlier entry keeps its place, path and title; the new one is added after it.
    EXPECT_EQ(entries[0].id, pending_id);
    EXPECT_EQ(entries[0].wav_path, pending_path);
    EXPECT_EQ(entries[0].explicit_title, "Earlier meeting");
    EXPECT_EQ(entries[1].id, started->session_id);
    EXPECT_TRUE(std::filesystem::exists(*marker)) << "the leftover recording's marker is not this stop's";
}

// Both cases fail at the microphone's reply: once with an error in it, once with no reply at all.
// In either case the captures must survive, since no final file has been made from them.
TEST_F(RecordingStartStop, StopFailuresAfterTheSessionIsTakenKeepTheFilesAndReturnToIdle)
{
    struct Case {
        char const* name;
        std::function<void(test::FakeCapture&)> script;
        std::string expected;
    };
    std::vector<Case> const cases {
        { "recorder reply error", [](test::FakeCapture& c) { c.mic.stop_error = "stream pause: device gone"; },
            "stream pause: device gone" },
        { "reply dropped", [](test::FakeCapture& c) { c.mic.drops_reply = true; },
            "recorder thread dropped the reply channel" },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHarness fresh;
        c.script(*fresh.capture);
        auto started
            = start_recording(*fresh.context, RecordingStartRequest { .output_dir = fresh.recordings().string() });
        ASSERT_TRUE(started) << started.error();
        auto stopped = stop_recording(*fresh.context);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), c.expected);
        EXPECT_TRUE(std::filesystem::exists(fresh.recordings() / (started->session_id + ".mic.wav")));
        EXPECT_TRUE(std::filesystem::exists(fresh.recordings() / (started->session_id + ".sys.wav")));
        EXPECT_FALSE(std::filesystem::exists(fresh.recordings() / (started->session_id + ".wav")));
        // The system-audio capture is ended as well, although the microphone has already failed;
        // it must not go on recording without a session.
        EXPECT_EQ(fresh.capture->system_runs_ended(), 1);
        // There is no queue change between finalizing and idle, because nothing was enqueued.
        EXPECT_EQ(fresh.drain_events(),
            (std::vector<std::string> {
                "recording:state/recording", "recording:state/finalizing", "recording:state/idle" }));
        auto guard = lock_upload_queue(*fresh.queue);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(guard->manifest().entries.empty());

        // The failed stop has already taken the session out of the store, so it cannot be
        // repeated.
        auto again = stop_recording(*fresh.context);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "no recording in progress");
    }
}

// The stop holds the recording state lock only to take the session out: while it waits for the
// recorder, the state is idle and a new recording may start (and gets its own names).
TEST_F(RecordingStartStop, NewRecordingMayStartWhileThePreviousOneIsStillStopping)
{
    std::promise<void> stop_arrived;
    std::promise<void> release_reply;
    // The hook has to be copyable to be stored in a std::function, and a plain std::future is not.
    // The shared future can be captured by value.
    std::shared_future<void> released = release_reply.get_future().share();
    h.capture->mic.before_reply = [&stop_arrived, released] {
        stop_arrived.set_value();
        released.wait();
    };
    auto first = start_recording(*h.context, into_recordings());
    ASSERT_TRUE(first);
    // Clears the hook for the second recording, whose stop would otherwise call set_value on the
    // same promise again, which throws. The first recording must have received its hook at its
    // start, as the wait on stop_arrived below depends on it.
    h.capture->mic.before_reply = nullptr;

    auto stopping = std::async(std::launch::async, [&] { return stop_recording(*h.context); });
    // From here on the first stop is known to be waiting for its recorder, so the checks below do
    // not depend on timing.
    stop_arrived.get_future().wait();
    EXPECT_FALSE(is_recording_active(*h.context->store));
    auto second = start_recording(*h.context, into_recordings());
    ASSERT_TRUE(second) << second.error();
    // The clock has not moved, and the first recording's files are still in use under the earlier
    // stamp.
    EXPECT_NE(second->session_id, first->session_id);
    auto again = std::async(std::launch::async, [&] { return stop_recording(*h.context); });
    auto second_stopped = again.get();
    ASSERT_TRUE(second_stopped) << second_stopped.error();

    // Let go only after the second recording has finished completely, so the two stops end in
    // reverse order and the first must still report its own session.
    release_reply.set_value();
    auto first_stopped = stopping.get();
    ASSERT_TRUE(first_stopped) << first_stopped.error();
    EXPECT_EQ(first_stopped->session_id, first->session_id);
    EXPECT_EQ(queued().size(), 2u);
}

TEST_F(RecordingStartStop, CaptureFilesOfDifferentRatesAreNotMerged)
{
    // Affects the system-audio file alone; the microphone's stays at 16000 Hz. Interleaving the
    // two would play one of them at the wrong speed, so the stop refuses the merge and keeps both
    // files.
    h.capture->system.file_rate = 48000;
    auto started = start_recording(*h.context, into_recordings());
    ASSERT_TRUE(started);
    auto stopped = stop_recording(*h.context);
    ASSERT_FALSE(stopped);
    std::string const mic = (h.recordings() / (started->session_id + ".mic.wav")).string();
    std::string const sys = (h.recordings() / (started->session_id + ".sys.wav")).string();
    EXPECT_EQ(stopped.error(), "sample-rate mismatch: " + mic + " = 16000 Hz, " + sys + " = 48000 Hz");
    EXPECT_TRUE(std::filesystem::exists(mic));
    EXPECT_TRUE(std::filesystem::exists(sys));
    EXPECT_TRUE(queued().empty());
    // A failed merge must still bring listeners back to idle, or they would stay at finalizing.
    EXPECT_EQ(h.drain_events().back(), "recording:state/idle");
}

TEST_F(RecordingStartStop, PoisonedStateLockRefusesStartStopButNotTheActiveCheck)
{
    ASSERT_TRUE(start_recording(*h.context, into_recordings()));
    try {
        auto guard = lock_recording_state(*h.context->store);
        // The guard is destroyed while the exception leaves the try block, and this is what
        // poisons the lock. Leaving the block normally would just release it.
        throw std::runtime_error("a holder fails");
    } catch (std::runtime_error const&) {
    }
    auto stopped = stop_recording(*h.context);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "poisoned lock: another task failed inside");
    auto started = start_recording(*h.context, into_recordings());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "poisoned lock: another task failed inside");
    // The refused stop did not take the session out, and the active check still gives an answer
    // where start and stop return the error.
    EXPECT_TRUE(is_recording_active(*h.context->store));
}

TEST_F(RecordingStartStop, QueueFailureIsLoggedAndTheStopStillSucceeds)
{
    auto journal = std::make_shared<UploadJournal>();
    h.context->services.upload_queue = std::make_shared<UploadQueue>(h.clock, journal); // never installed
    auto started = start_recording(*h.context, into_recordings());
    ASSERT_TRUE(started);
    auto stopped = stop_recording(*h.context);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(std::filesystem::exists(stopped->wav_path));
    // The queue change is announced even though the enqueue failed, and the sequence is the same
    // as for a good stop. The caller gets its result, with the finished file on disk.
    EXPECT_EQ(h.drain_events(),
        (std::vector<std::string> { "recording:state/recording", "recording:state/finalizing", "upload-queue:changed",
            "recording:state/idle" }));
}

TEST_F(RecordingStartStop, DetectedMeetingAndDebugLineComeFromTheInjectedServices)
{
    std::vector<std::string> debug_lines;
    // Stands in for the meeting detector; its platform and title must reach both the queue entry
    // and the recording event.
    h.context->services.take_detector_snapshot = [] { return DetectedMeeting { "zoom", "Zoom Meeting" }; };
    h.context->services.append_detector_debug_log = [&](std::string const& line) { debug_lines.push_back(line); };
    auto started = start_recording(*h.context, into_recordings());
    ASSERT_TRUE(started);
    auto stopped = stop_recording(*h.context);
    ASSERT_TRUE(stopped);
    // The comparison is with the whole list, so start and stop together may write exactly one
    // line, carrying the session id.
    EXPECT_EQ(debug_lines, std::vector<std::string> { "recording stop() session=" + started->session_id });
    auto entries = queued();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].detected_platform, "zoom");
    EXPECT_EQ(entries[0].detected_title, "Zoom Meeting");
    // Events are posted to the shell and have to be run before emitted() can show them; this test
    // does not call drain_events first.
    h.shell->run_posted();
    EXPECT_EQ(h.shell->emitted()[0].payload["detected_platform"], "zoom");
}

}
}
