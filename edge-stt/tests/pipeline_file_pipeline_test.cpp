/*
 * Runs transcription jobs from files on disk and checks the events sent, the stored job record,
 * the log and the calls made to the engine. The fixture's make_job writes the audio and the record
 * into a job folder, context bundles the engine, clock, logger and event sender, and
 * run_transcription_job does its work before it returns. drain then collects the events, and a
 * test with several runs drains between them so that their events don't mix. The last test is
 * separate and feeds JSON text straight to parse_recognition_result.
 */
#include "edge-stt/pipeline/file_pipeline.h"

#include "common/time/clock_manual.h"
#include "edge-stt/realtime/pcm_wav.h"
#include "edge-stt/recognizer/recognizer.h"
#include "edge-stt/sherpa/voice_activity_detector.h"
#include "recognizer_log_capture.h"
#include "speech_stand_in_models.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The pipeline over real files in a job folder: the real engine with the Parakeet stand-in (which
// says "zarn edge" for any audio), and a scripted engine where the test needs particular tokens or
// times, or must see what each call received.

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;
using zarn::common::ManualClock;

fs::path const data = ZARN_TEST_DATA_DIR;

// 16-bit PCM at 16 kHz: a 440 Hz tone, or silence.
std::string pcm_seconds(float seconds, float amplitude = 0.3f)
{
    auto const count = static_cast<std::size_t>(seconds * 16000.0f);
    std::string pcm;
    pcm.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        auto const value
            = static_cast<std::int16_t>(amplitude * 32767.0f * std::sin(0.1727875f * static_cast<float>(i)));
        // Low byte first, as WAV stores PCM. The masks also handle negative samples: -2 gives
        // 0xfe, then 0xff.
        pcm += static_cast<char>(value & 0xff);
        pcm += static_cast<char>((value >> 8) & 0xff);
    }
    return pcm;
}

// Records the sample count of each call and returns a scripted result. on_call runs before answer,
// so a test can change state, such as the clock, as if it happened during recognition.
class ScriptedEngine final : public RecognitionEngine {
public:
    // Token times count from the start of the audio passed in, so in a chunk that begins at 60 s
    // the first token falls at 60.1 s.
    std::function<RecognitionResult(std::size_t call)> answer = [](std::size_t) {
        return RecognitionResult { "Hi.", { "\u2581Hi", "." }, { 0.1f, 0.4f }, {} };
    };
    std::function<void(std::size_t call)> on_call = [](std::size_t) {};
    // The size doubles as the call number, so clearing this restarts the numbering at 0.
    std::vector<std::size_t> sample_counts;

    std::expected<RecognitionResult, std::string> recognize(std::span<float const> samples) override
    {
        auto const call = sample_counts.size();
        sample_counts.push_back(samples.size());
        on_call(call);
        return answer(call);
    }
};

class PipelineFilePipeline : public ::testing::Test {
protected:
    zarn::test::TempFolder temp_ { "zarn-pipeline" };
    // Built from temp_, so it must be declared after it. Sitting one level down leaves room in
    // temp_ for files outside the jobs folder.
    fs::path root_ = temp_ / "transcribe";
    ManualClock clock_;
    test::LogCapture log_;
    ScriptedEngine scripted_;
    zarn::common::async::Channel<JobEvent> events_ = zarn::common::async::make_channel<JobEvent>();

    // The context shares clock_ with the fixture, so advancing the clock after this call still
    // affects the job.
    PipelineContext context(RecognitionEngine& engine, RecognizerKind kind = RecognizerKind::ParakeetTransducer,
        sherpa::VoiceActivityDetector* vad = nullptr)
    {
        return PipelineContext {
            .jobs_root = root_,
            .engine = engine,
            .kind = kind,
            .recognizer_language = "auto",
            .vad = vad,
            .diarizers = nullptr,
            .events = events_.sender,
            .clock = clock_,
            .logger = log_.lookup(),
        };
    }

    // The sound goes to audio.wav whatever audio_file says, so a test can name a file that is
    // absent or outside the folder. Chunks are left unset, and the run then makes its own plan.
    Job make_job(std::string const& id, std::string const& pcm, std::string audio_file = "audio.wav")
    {
        Job job;
        job.id = id;
        job.audio_file = std::move(audio_file);
        fs::create_directories(root_ / id);
        zarn::test::write_file(root_ / id / "audio.wav", pcm16_wav(pcm, 16000));
        EXPECT_TRUE(write_job_json(root_, job).has_value());
        return job;
    }

    // Takes what is waiting and then stops, which is enough because a run has sent its events by
    // the time it returns.
    std::vector<JobEvent> drain()
    {
        std::vector<JobEvent> events;
        while (auto event = events_.receiver.try_receive())
            events.push_back(std::move(*event));
        return events;
    }
};

TEST_F(PipelineFilePipeline, TheRealEngineTranscribesAJobAndRecordsIt)
{
    auto recognizer = create_recognizer(test::parakeet_stand_in_files(), ComputeSettings {});
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
    auto engine = sherpa_recognition_engine(*recognizer);
    auto job = make_job("real", pcm_seconds(2.0f));
    // Set after make_job wrote the record, so it reaches the run through the job argument. It must
    // show up in both the result and the stored record, though the context's recognizer language
    // is "auto".
    job.params.language = "en";
    auto ctx = context(*engine);
    run_transcription_job(job, ctx);

    auto const events = drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (JobEvent { .job_id = "real", .kind = JobEvent::Started {} }));
    EXPECT_EQ(events[1], (JobEvent { .job_id = "real", .kind = JobEvent::ChunkDone { 0, 0.0f, 2.0f } }));
    ASSERT_TRUE(events[2].result.has_value());
    EXPECT_EQ(events[2].result->text, "zarn edge");
    EXPECT_EQ(events[2].result->language, "en");
    EXPECT_FLOAT_EQ(*events[2].result->duration, 2.0f);
    EXPECT_EQ(events[2].result->speakers, std::nullopt);

    auto stored = read_job_json(root_, "real");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->status, JobStatus::Completed);
    EXPECT_EQ(stored->transcript_text, "zarn edge");
    ASSERT_EQ(stored->chunks.size(), 1u);
    EXPECT_TRUE(stored->chunks[0].done);
    EXPECT_EQ(stored->detected_language, "en");
}

TEST_F(PipelineFilePipeline, AResumedJobSkipsDoneChunksAndAMovedPlanStartsOver)
{
    auto job = make_job("resume", pcm_seconds(1.0f));
    // This matches the plan for 1 s of audio and is marked done, so the engine isn't called, no
    // ChunkDone is sent and the text comes from the stored segment.
    job.chunks = { Chunk { .index = 0,
        .start_s = 0.0f,
        .end_s = 1.0f,
        .done = true,
        .segments = { Segment { .id = 0, .start = 0.0f, .end = 1.0f, .text = "stored" } } } };
    auto ctx = context(scripted_);
    run_transcription_job(job, ctx);
    EXPECT_TRUE(scripted_.sample_counts.empty());
    auto events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<JobEvent::Started>(events[0].kind));
    EXPECT_EQ(events[1].result->text, "stored");

    // Boundaries 0.001 s off: the whole stored plan goes, done chunks included.
    job.chunks[0].end_s = 1.001f;
    run_transcription_job(job, ctx);
    EXPECT_EQ(scripted_.sample_counts, (std::vector<std::size_t> { 16000 }));
    events = drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].result->text, "Hi.");
    // There is exactly one record after both runs, so the resumed run logged nothing.
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> {
            "INFO zarn_edge_stt::pipeline: transcribe: resume's chunk plan (1 chunks) no longer "
            "matches the split (1 chunks) — re-planning, done chunks discarded" }));
}

TEST_F(PipelineFilePipeline, LongAudioIsChunkedWithinTheCapAndTheBudgetStopsAStalledJob)
{
    auto vad = sherpa::VoiceActivityDetector::create(silero_vad_config(data / "bindings" / "energy_vad.onnx"));
    ASSERT_TRUE(vad.has_value()) << vad.error();
    // 65 s for a 30 s engine: three chunks, none above the cap.
    auto const job = make_job("long", pcm_seconds(65.0f));
    auto ctx = context(scripted_, RecognizerKind::Canary, &*vad);
    run_transcription_job(job, ctx);
    ASSERT_EQ(scripted_.sample_counts.size(), 3u);
    for (auto const count : scripted_.sample_counts)
        EXPECT_LE(count, 30u * 16000u + 512u);
    auto events = drain();
    // Started, three ChunkDone events and the result, so index 3 is the last chunk.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(std::get<JobEvent::ChunkDone>(events[3].kind).index, 2u);
    EXPECT_EQ(events[4].result->segments.size(), 3u);
    EXPECT_FLOAT_EQ(events[4].result->segments[2].start, 60.1f);

    // The first chunk takes 400 s of a 390 s budget: the second never starts; the first stays done.
    scripted_.sample_counts.clear();
    // The hook moves the manual clock inside the engine call, so the test doesn't wait. The
    // overrun stops the job between chunks: the first is finished and kept, and the message counts
    // from 1, giving 2/3.
    scripted_.on_call = [this](std::size_t) { clock_.advance(std::chrono::seconds(400)); };
    // The first run left job without a chunk plan, so this run starts from the beginning and not
    // from finished chunks.
    auto fresh = job;
    run_transcription_job(fresh, ctx);
    EXPECT_EQ(scripted_.sample_counts.size(), 1u);
    events = drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
        (JobEvent { .job_id = "long",
            .kind = JobEvent::Failed { "transcription stalled: still on chunk 2/3 after 400s (budget 390s)" } }));
    auto stored = read_job_json(root_, "long");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, JobStatus::Failed);
    EXPECT_TRUE(stored->chunks[0].done);
    EXPECT_FALSE(stored->chunks[1].done);
}

TEST_F(PipelineFilePipeline, AnAudioFileOutsideTheJobFolderIsRefusedBeforeReading)
{
    zarn::test::write_file(temp_ / "secret.wav", pcm16_wav(pcm_seconds(1.0f), 16000));
    // When paths are joined, an absolute name replaces the job folder and ../../secret.wav climbs
    // from it to temp_, so both would reach a WAV that really exists. The last two names lead to
    // folders.
    for (std::string const& name :
        { (temp_ / "secret.wav").string(), std::string("../../secret.wav"), std::string(".."), std::string("") }) {
        SCOPED_TRACE(name);
        auto const job = make_job("escape", pcm_seconds(0.5f), name);
        auto ctx = context(scripted_);
        run_transcription_job(job, ctx);
        EXPECT_TRUE(scripted_.sample_counts.empty());
        auto const events = drain();
        // The refusal comes before Started, and its message quotes the bare name, not a joined
        // path.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0],
            (JobEvent {
                .job_id = "escape", .kind = JobEvent::Failed { "read " + name + ": invalid audio file name" } }));
        auto stored = read_job_json(root_, "escape");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->status, JobStatus::Failed);
    }
}

TEST_F(PipelineFilePipeline, ReadAndRecognitionFailuresFailTheJob)
{
    // make_job still writes audio.wav, so other.wav doesn't exist. A read error also comes before
    // Started, hence the single event.
    auto job = make_job("missing", pcm_seconds(0.5f), "other.wav");
    auto ctx = context(scripted_);
    run_transcription_job(job, ctx);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<JobEvent::Failed>(events[0].kind).error,
        "read " + (root_ / "missing" / "other.wav").string() + ": No such file or directory");

    struct FailingEngine final : RecognitionEngine {
        std::expected<RecognitionResult, std::string> recognize(std::span<float const>) override
        {
            return std::unexpected(std::string("no recognition result"));
        }
    } failing;
    auto failing_ctx = context(failing);
    run_transcription_job(make_job("nothing", pcm_seconds(0.5f)), failing_ctx);
    events = drain();
    // Reading succeeds here, so Started is sent first and the failure follows without a ChunkDone.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<JobEvent::Failed>(events[1].kind).error, "no recognition result");
}

TEST(PipelineRecognitionResult, ReadsTheLibrarysJson)
{
    auto offline
        = parse_recognition_result(R"({"text":"a","tokens":["a"],"timestamps":[0.5],"durations":[0.1]})", false);
    ASSERT_TRUE(offline.has_value());
    EXPECT_EQ(*offline, (RecognitionResult { "a", { "a" }, { 0.5f }, { 0.1f } }));
    // Without streaming, timestamps and durations may be absent; tokens must be present but may be
    // empty.
    auto bare = parse_recognition_result(R"({"text":"a","tokens":[]})", false);
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->timestamps.empty());
    // The last row is the JSON accepted above, refused now because streaming is true. The others
    // are empty, malformed, or lack text or tokens.
    for (auto const& [text, streaming] :
        std::vector<std::pair<std::string, bool>> { { "", false }, { "not json", false }, { R"({"tokens":[]})", false },
            { R"({"text":"a"})", false }, { R"({"text":"a","tokens":[]})", true } }) {
        SCOPED_TRACE(text);
        auto result = parse_recognition_result(text, streaming);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "no recognition result");
    }
}

}
