/*
 * Checks what forward_job_events tells its host for a given run of job events. A test puts a job
 * record on disk and passes events to `forward`, which runs the forwarder on a real runtime, feeds
 * it through a channel and returns the host calls, compared mostly as exact text in order. A
 * progress event carries only an id, a chunk index and times, so the request id and partial
 * transcript come from the record. Time comes from a manual clock that moves only when a test
 * advances it.
 */
#include "edge-stt/runtime/job_event_forwarder.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/time/clock_manual.h"
#include "runtime_recording_host.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zarn::stt;
using zarn::common::ManualClock;
namespace async = zarn::common::async;

class RuntimeForwarder : public ::testing::Test {
protected:
    async::Runtime runtime_ { async::RuntimeOptions {
        .worker_threads = 2, .blocking_threads = 2, .on_escaped_exception = {} } };
    zarn::test::TempFolder temp_ { "zarn-forwarder" };
    std::shared_ptr<std::filesystem::path const> root_
        = std::make_shared<std::filesystem::path const>(temp_ / "transcribe");
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();

    // Runs the forwarder over `events` to the end of the queue. With `calls_after`, each event is
    // sent once the host has seen that many calls in all for the event before, so that `before`
    // changes the disk only after the forwarder has read it.
    std::vector<std::string> forward(std::vector<JobEvent> events, std::function<void(std::size_t)> before = {},
        std::vector<std::size_t> calls_after = {})
    {
        auto [sender, receiver] = async::make_channel<JobEvent>();
        ForwarderContext context {
            .data_folder = temp_.path(),
            .model_id = "parakeet-tdt-0.6b-v3",
            .jobs_root = root_,
            .host = host_,
            .blocking_executor = runtime_.blocking_executor(),
            .clock = clock_,
        };
        auto task = async::spawn(runtime_.executor(), forward_job_events(std::move(context), std::move(receiver)));
        for (std::size_t i = 0; i < events.size(); ++i) {
            // `before` has to finish ahead of the send: once the event is in the channel, the
            // forwarder may handle it at any moment on another thread.
            if (before)
                before(i);
            (void)sender.send(events[i]);
            if (i < calls_after.size()) {
                EXPECT_TRUE(host_->wait_for("", calls_after[i]));
            }
        }
        {
            // Structured bindings live until the function ends, so the sender is moved into an
            // inner scope that destroys it. This closes the channel, which lets the forwarder
            // finish the queue and return; the join has to come after it.
            auto closing = std::move(sender);
        }
        EXPECT_TRUE(task.blocking_join().has_value());
        return host_->calls();
    }

    // Writes the record of ws_1 with three chunks, the first `done` of them finished. With `done`
    // = 2, chunks 0 and 1 hold "part0" and "part1", and chunk 2 has no segments.
    Job job_with_chunks(std::optional<std::string> request_id, std::size_t done)
    {
        Job job;
        job.id = "ws_1";
        job.audio_file = "audio.wav";
        job.ws_request_id = std::move(request_id);
        for (std::size_t i = 0; i < 3; ++i) {
            // Neighbouring chunks overlap by 0.2 s: chunk 0 covers 0.0 to 1.2 and chunk 1 covers
            // 1.0 to 2.2, the times used in the ChunkDone events.
            Chunk chunk { .index = i, .start_s = static_cast<float>(i), .end_s = static_cast<float>(i) + 1.2f };
            if (i < done) {
                chunk.done = true;
                chunk.segments = { Segment {
                    .id = 0, .start = chunk.start_s, .end = chunk.end_s, .text = "part" + std::to_string(i) } };
            }
            job.chunks.push_back(chunk);
        }
        EXPECT_TRUE(write_job_json(*root_, job).has_value());
        return job;
    }
};

// Has two segments where the job has three chunks, so "segments":2 in the log record shows that
// the count follows the result.
TranscriptionResult result_of_two_segments()
{
    return TranscriptionResult {
        .text = "part0 part1 part2",
        .segments = { Segment { .id = 0, .start = 0.0f, .end = 1.2f, .text = "part0 part1", .speaker = "SPEAKER_00" },
            Segment { .id = 1, .start = 1.2f, .end = 3.2f, .text = "part2", .speaker = "SPEAKER_01" } },
        .language = std::nullopt,
        .speakers = std::vector<std::string> { "SPEAKER_00", "SPEAKER_01" },
        .duration = 3.2f,
    };
}

TEST_F(RuntimeForwarder, ProgressForEveryChunkThenTheFinalResultAndTheLogRecord)
{
    std::vector<JobEvent> events {
        { .job_id = "ws_1", .kind = JobEvent::Started {} },
        { .job_id = "ws_1", .kind = JobEvent::ChunkDone { 0, 0.0f, 1.2f } },
        { .job_id = "ws_1", .kind = JobEvent::ChunkDone { 1, 1.0f, 2.2f } },
        { .job_id = "ws_1", .kind = JobEvent::ChunkDone { 2, 2.0f, 3.2f } },
        { .job_id = "ws_1", .kind = JobEvent::Completed {}, .result = result_of_two_segments() },
    };
    // The record on disk grows as the chunks are done; the job takes 1.5 s.
    auto const calls = forward(events,
        [&](std::size_t i) {
            // Event i reports chunk i - 1, so the record must already hold i finished chunks. For
            // i = 2 it has part0 and part1, and the forwarder sends "part0 part1" as chunk 2 of 3.
            if (i >= 1 && i <= 3)
                job_with_chunks("req-7", i);
            // The waits after the earlier events mean that Started was handled at the old time, so
            // the full 1500 ms counts as the job's duration.
            if (i == 4)
                clock_->advance(std::chrono::milliseconds(1500));
        },
        { 1, 2, 3, 4, 7 });
    // The start and three chunks make 4 calls; the completion adds edge log, log and cloud, hence
    // the 7 waited for above. The long decimals are floats widened to double: 1.2f prints as
    // 1.2000000476837158.
    std::string const log_record
        = R"({"model":"parakeet-tdt-0.6b-v3","file":"audio.wav","status":"ok","segments":2,"audioSecs":3.200000047683716,"durationMs":1500})";
    EXPECT_EQ(calls,
        (std::vector<std::string> {
            "start",
            R"(cloud: {"action":"transcription_result","request_id":"req-7","done":false,"transcript":"part0","progress":{"chunk":1,"total":3,"seconds":1.2000000476837158}})",
            R"(cloud: {"action":"transcription_result","request_id":"req-7","done":false,"transcript":"part0 part1","progress":{"chunk":2,"total":3,"seconds":2.200000047683716}})",
            R"(cloud: {"action":"transcription_result","request_id":"req-7","done":false,"transcript":"part0 part1 part2","progress":{"chunk":3,"total":3,"seconds":3.200000047683716}})",
            "edge-log transcribe: " + log_record,
            "log: " + log_record,
            R"(cloud: {"action":"transcription_result","request_id":"req-7","done":true,"transcript":"part0 part1 part2","result":{"text":"part0 part1 part2","language":null,"duration":3.200000047683716,"segments":[{"id":0,"start":0.0,"end":1.2000000476837158,"text":"part0 part1","speaker":"SPEAKER_00"},{"id":1,"start":1.2000000476837158,"end":3.200000047683716,"text":"part2","speaker":"SPEAKER_01"}],"speakers":["SPEAKER_00","SPEAKER_01"]}})",
        }));
}

TEST_F(RuntimeForwarder, WithoutARequestIdOrARecordNothingGoesToTheCloud)
{
    job_with_chunks(std::nullopt, 3);
    std::vector<JobEvent> events {
        { .job_id = "ws_1", .kind = JobEvent::ChunkDone { 0, 0.0f, 1.2f } },
        { .job_id = "ws_1", .kind = JobEvent::Completed {}, .result = TranscriptionResult { .text = "x" } },
        { .job_id = "gone", .kind = JobEvent::Failed { "read x: No such file or directory" } },
    };
    // Without a Started event the duration is reported as 0, and for "gone", which has no record,
    // the job id takes the place of the file name.
    EXPECT_EQ(forward(events),
        (std::vector<std::string> {
            R"(edge-log transcribe: {"model":"parakeet-tdt-0.6b-v3","file":"audio.wav","status":"ok","segments":0,"audioSecs":0.0,"durationMs":0})",
            R"(log: {"model":"parakeet-tdt-0.6b-v3","file":"audio.wav","status":"ok","segments":0,"audioSecs":0.0,"durationMs":0})",
            R"(edge-log transcribe: {"model":"parakeet-tdt-0.6b-v3","file":"gone","status":"error","error":"read x: No such file or directory"})",
            R"(log: {"model":"parakeet-tdt-0.6b-v3","file":"gone","status":"error","error":"read x: No such file or directory"})",
        }));
}

TEST_F(RuntimeForwarder, AFailureCarriesOnlyTheErrorAndADroppedConnectionKeepsTheLog)
{
    job_with_chunks("req-9", 0);
    auto calls = forward({ { .job_id = "ws_1", .kind = JobEvent::Failed { "no recognition result" } } });
    EXPECT_EQ(calls.back(),
        R"(cloud: {"action":"transcription_result","request_id":"req-9","error":"no recognition result"})");

    // A new host begins with an empty list, so the size checked below counts the second run alone.
    // The flag is set before `forward` spawns the task that reads it.
    host_ = std::make_shared<test::RecordingHost>();
    host_->is_connected = false;
    calls = forward({ { .job_id = "ws_1", .kind = JobEvent::Failed { "again" } } });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].starts_with("edge-log transcribe: "));
}

}
