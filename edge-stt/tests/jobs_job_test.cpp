/*
 * Tests how a transcription job is kept as JSON: the exact text written, what the decoder accepts
 * and refuses, and the files in the job folders. Most checks compare whole records or whole error
 * messages, so a changed member, order or wording shows up here. One filled-in job serves both the
 * round trip in memory and the one through disk. The last test covers the rule for which names
 * count as a plain file name.
 */
#include "edge-stt/jobs/job.h"

#include "edge-stt/jobs/job_events.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;

// A job with nearly every member set to something other than its default, so that a member lost in
// writing or reading makes the comparison fail. It has non-ASCII text, a negative speaker count, a
// finished chunk with words and an unfinished one without segments. The job's error and the
// segment's speaker stay empty, to cover null in a full record.
Job full_job()
{
    Job job;
    job.id = "ws_00112233445566778899aabbccddeeff";
    job.status = JobStatus::Running;
    job.params = JobParams { .language = "pt-BR", .diarize = true, .num_speakers = -1 };
    job.audio_file = "audio.wav";
    job.created_at = 1704067200000;
    job.updated_at = 1704067201234;
    job.detected_language = "pt-BR";
    job.audio_duration_s = 12.346f;
    job.transcript_text = "Olá. Tudo bem?";
    job.chunks = {
        Chunk { .index = 0,
            .start_s = 0.0f,
            .end_s = 1.2f,
            .done = true,
            .segments = { Segment { .id = 0,
                .start = 0.1f,
                .end = 1.2f,
                .text = "Olá.",
                .speaker = std::nullopt,
                .words = { Word { "Olá.", 0.1f, 1.2f } } } } },
        Chunk { .index = 1, .start_s = 1.2f, .end_s = 12.346f, .done = false, .segments = {} },
    };
    job.diarization = { DiarizationTurn { 0.0f, 1.5f, "SPEAKER_00" } };
    job.error = std::nullopt;
    job.ws_request_id = "req-1";
    return job;
}

TEST(JobsJob, EncodesEveryMemberInOrderWithNullsAndEmptyLists)
{
    // Status, params and the chunk's `done` are left alone, so the text below also fixes their
    // defaults: pending, false and null.
    Job job;
    job.id = "a";
    job.audio_file = "audio.wav";
    job.created_at = 5;
    job.updated_at = 6;
    job.chunks = { Chunk { .index = 0, .start_s = 0.0f, .end_s = 1.2f } };
    // Compared byte for byte: two spaces of indent, no line end after the last brace. Floats are
    // written in the short form that reads back as the same float, so 1.2f is 1.2 and not
    // 1.2000000476837158, and a whole number keeps its ".0".
    EXPECT_EQ(encode_job_json(job),
        "{\n"
        "  \"id\": \"a\",\n"
        "  \"status\": \"pending\",\n"
        "  \"params\": {\n"
        "    \"language\": null,\n"
        "    \"diarize\": false,\n"
        "    \"num_speakers\": null\n"
        "  },\n"
        "  \"audio_file\": \"audio.wav\",\n"
        "  \"created_at\": 5,\n"
        "  \"updated_at\": 6,\n"
        "  \"detected_language\": null,\n"
        "  \"audio_duration_s\": null,\n"
        "  \"transcript_text\": null,\n"
        "  \"chunks\": [\n"
        "    {\n"
        "      \"index\": 0,\n"
        "      \"start_s\": 0.0,\n"
        "      \"end_s\": 1.2,\n"
        "      \"done\": false,\n"
        "      \"segments\": []\n"
        "    }\n"
        "  ],\n"
        "  \"diarization\": [],\n"
        "  \"error\": null,\n"
        "  \"ws_request_id\": null\n"
        "}");
}

TEST(JobsJob, ARecordReadsBackAsWritten)
{
    auto const job = full_job();
    auto decoded = decode_job_json(encode_job_json(job));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, job);

    // The extremes of the float range are written so that they read back.
    Job extremes = job;
    // The largest float has to pass the decoder's range check, which refuses values beyond it, and
    // the smallest positive one, about 1.4e-45, must not turn into 0.
    extremes.chunks[1].end_s = std::numeric_limits<float>::max();
    extremes.diarization[0].start = std::numeric_limits<float>::lowest();
    extremes.audio_duration_s = std::numeric_limits<float>::denorm_min();
    auto const extremes_read = decode_job_json(encode_job_json(extremes));
    ASSERT_TRUE(extremes_read.has_value()) << extremes_read.error();
    EXPECT_EQ(*extremes_read, extremes);

    Job not_finite = job;
    // JSON has no infinity, so it is written as null. The duration is optional and reads back as
    // absent.
    not_finite.audio_duration_s = std::numeric_limits<float>::infinity();
    auto without_duration = decode_job_json(encode_job_json(not_finite));
    ASSERT_TRUE(without_duration.has_value()) << without_duration.error();
    EXPECT_EQ(without_duration->audio_duration_s, std::nullopt);
}

TEST(JobsJob, ReadsMinimalRecordsArrayFormsAndRefusesBadOnes)
{
    struct Case {
        std::string text;
        std::string error; // empty: reads
    };
    // Left without its closing brace so that a case can append members before closing it. It is 91
    // characters long, and the duplicate-field case depends on that: the closing quote of a second
    // `"id"` after the comma is column 96. Changing this text moves that number.
    std::string const minimal
        = R"({"id":"a","status":"pending","params":{},"audio_file":"x.wav","created_at":1,"updated_at":2)";
    // The refused values lie just outside what their member can hold: 3000000000 is above the i32
    // maximum of 2147483647, -1 is below the range of an unsigned index, and 1e39, -4e38 and 5e38
    // are beyond the largest float of about 3.4e38. An unknown member is ignored, but a known one
    // given twice is an error.
    Case const cases[] = {
        // Optional members absent: nulls and empty lists.
        { minimal + "}", "" },
        // Records as arrays of their members in order, nested ones too.
        { R"(["a","completed",[null,true,3],"x.wav",1,2,"fr",1.5,"t",[[0,0.0,1.0,true,[[0,0.0,1.0,"t",null,[["t",0.0,1.0]]]]]],[[0.0,1.0,"SPEAKER_00"]],null,"r"])",
            "" },
        { minimal + R"(,"unknown":1})", "" },
        // Refused.
        { R"({"id":"a","status":"pending","params":{},"created_at":1,"updated_at":2})", "missing field `audio_file`" },
        { R"({"id":"a","status":"done","params":{},"audio_file":"x","created_at":1,"updated_at":2})",
            "unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`" },
        { R"({"id":"a","status":"pending","params":{"num_speakers":3000000000},"audio_file":"x","created_at":1,"updated_at":2})",
            "invalid value: integer `3000000000`, expected i32" },
        { minimal + R"(,"chunks":[{"index":-1,"start_s":0,"end_s":1}]})", "invalid value: integer `-1`, expected u64" },
        { minimal + R"(,"id":"b"})", "duplicate field `id` at line 1 column 96" },
        { minimal + R"(,"diarization":[[0.0,1.0]]})", "invalid length 2, expected a tuple of size 3" },
        // A time beyond the float range would read as infinity and be written back as null,
        // which no later read accepts: refused at once, in every float member.
        { minimal + R"(,"chunks":[{"index":0,"start_s":0,"end_s":1e39}]})",
            "invalid value: floating point `1e+39`, expected f32" },
        { minimal + R"(,"audio_duration_s":1e39})", "invalid value: floating point `1e+39`, expected f32" },
        { minimal + R"(,"chunks":[{"index":0,"start_s":0,"end_s":1,"segments":[[0,0,1,"t",null,[["t",-4e38,1]]]]}]})",
            "invalid value: floating point `-4e+38`, expected f32" },
        { minimal + R"(,"diarization":[[0.0,5e38,"SPEAKER_00"]]})",
            "invalid value: floating point `5e+38`, expected f32" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto job = decode_job_json(c.text);
        // The error is compared in full, so these cases also fix the wording of the messages.
        if (c.error.empty()) {
            EXPECT_TRUE(job.has_value()) << job.error();
        } else {
            ASSERT_FALSE(job.has_value());
            EXPECT_EQ(job.error(), c.error);
        }
    }
    // Reading without an error is not enough for the short record; the absent members must also
    // have their defaults.
    auto const minimal_job = decode_job_json(minimal + "}");
    ASSERT_TRUE(minimal_job.has_value());
    EXPECT_FALSE(minimal_job->params.diarize);
    EXPECT_TRUE(minimal_job->chunks.empty());
    EXPECT_EQ(minimal_job->ws_request_id, std::nullopt);
}

TEST(JobsJob, WritesReadsListsAndFailsInTheJobFolder)
{
    zarn::test::TempFolder temp("zarn-jobs");
    // The folder does not exist yet, so the first write has to create it as well as the job's own
    // folder.
    fs::path const root = temp / "transcribe";
    auto job = full_job();
    ASSERT_TRUE(write_job_json(root, job).has_value());
    // A job is found by its id, which is also the name of its folder under the root.
    auto read = read_job_json(root, job.id);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, job);

    // The message names the step, the full path and the system's reason. A file that can be read
    // but not decoded gets "decode" in place of "read".
    auto const missing = read_job_json(root, "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "read " + (root / "nothing" / "job.json").string() + ": No such file or directory");

    fs::create_directories(root / "broken");
    // Valid JSON with several required members absent; the message names `status`, the first of
    // them in record order.
    zarn::test::write_file(root / "broken" / "job.json", R"({"id":"broken"})");
    auto const broken = read_job_json(root, "broken");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "decode " + (root / "broken" / "job.json").string() + ": missing field `status`");

    // Skipped by the listing: no job.json, a job.json that is a folder, a plain file.
    fs::create_directories(root / "empty");
    fs::create_directories(root / "folder" / "job.json");
    zarn::test::write_file(root / "plain", "x");
    // The listing looks for a job.json file without decoding it, so "broken" is listed although
    // reading it fails.
    auto names = list_job_folders(root);
    ASSERT_TRUE(names.has_value());
    // A folder listing has no fixed order. Sorted, "broken" comes before the job's id, which
    // starts with "ws_".
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string> { "broken", job.id }));
    // A root that does not exist is an error, not an empty list.
    EXPECT_FALSE(list_job_folders(temp / "none").has_value());

    // A failure replaces an earlier error, is written and reported.
    auto [sender, receiver] = zarn::common::async::make_channel<JobEvent>();
    // The filled-in job has no error, so one is set first; otherwise replacing it would not be
    // tested.
    job.error = "older";
    fail_transcription_job(root, sender, job, "newer", 99);
    // Read from disk and not taken from `job`, to show that the failure was really written. The
    // time is the one passed in: 99 replaces a much larger earlier value.
    auto failed = read_job_json(root, job.id);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, JobStatus::Failed);
    EXPECT_EQ(failed->error, "newer");
    EXPECT_EQ(failed->updated_at, 99u);
    // Does not wait, so the event must already be in the channel when fail_transcription_job
    // returns.
    auto event = receiver.try_receive();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, (JobEvent { .job_id = job.id, .kind = JobEvent::Failed { "newer" } }));
}

TEST(JobsJob, PlainFileNames)
{
    struct Case {
        std::string name;
        bool is_plain;
    };
    // A plain name is one path component: not empty, not "." or "..", with no slash and no zero
    // byte. "..wav" is allowed, since two leading dots alone do not make it the parent folder. The
    // name with the zero byte needs its explicit length of 3; as a C string it would end after "a"
    // and count as plain.
    Case const cases[] = {
        { "audio.wav", true },
        { "a b.mp3", true },
        { "..wav", true },
        { "", false },
        { ".", false },
        { "..", false },
        { "/etc/passwd", false },
        { "../x.wav", false },
        { "sub/audio.wav", false },
        { std::string("a\0b", 3), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_plain_file_name(c.name), c.is_plain);
    }
}

}
