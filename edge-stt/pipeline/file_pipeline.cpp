/*
 * Turns one job's audio file into a transcription result, with the job record as the state that
 * survives an interruption. `run_transcription_job` reads the file and is the place that fails the
 * job or sends Completed; `transcribe_file` does the work and hands errors back to it. The chunk
 * plan is computed anew from the audio in each run, and `job.chunks` mirrors it index by index, so
 * a stored chunk marked done can be skipped. Diarization waits until the loop is over and works on
 * the whole signal.
 */
#include "edge-stt/pipeline/file_pipeline.h"

#include "common/files/path_text.h"
#include "common/files/whole_file.h"
#include "edge-stt/audio/audio_decoder.h"
#include "edge-stt/audio/resample.h"
#include "edge-stt/diarize/diarizers.h"
#include "edge-stt/pipeline/transcript_segments.h"
#include "edge-stt/vad/chunk_planner.h"

#include <fmt/format.h>

#include <cmath>

namespace zarn::stt {

namespace {

constexpr float rate_hz = 16000.0f;

std::uint64_t now_ms(common::Clock const& clock)
{
    // A clock before 1970 would wrap to a huge unsigned number, so it counts as 0.
    auto const ms = clock.now_unix_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool plan_matches(std::vector<Chunk> const& stored, std::vector<AudioChunk> const& plan, float tolerance)
{
    // An empty stored list never matches, so a first run gets its chunk list built.
    if (stored.empty() || stored.size() != plan.size())
        return false;
    // The comparisons are negated so that a NaN boundary counts as a mismatch. With a tolerance of
    // 0.001, a stored end of 30.0004 matches 30.0 and 30.01 does not.
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (!(std::fabs(stored[i].start_s - plan[i].start_s) < tolerance)
            || !(std::fabs(stored[i].end_s - plan[i].end_s) < tolerance))
            return false;
    return true;
}

}

float chunk_cap_s(RecognizerKind kind, PipelineLimits const& limits)
{
    return kind == RecognizerKind::Canary || kind == RecognizerKind::Cohere ? limits.short_context_cap_s
                                                                            : limits.long_context_cap_s;
}

std::expected<TranscriptionResult, std::string> transcribe_file(
    Job& job, std::span<std::byte const> bytes, PipelineContext& context)
{
    auto const& limits = context.limits;
    auto decoded = decode_audio(bytes, job.audio_file);
    if (!decoded)
        return std::unexpected(std::move(decoded).error());
    auto resampled = resample_to_16k(std::move(decoded->samples), decoded->sample_rate_hz);
    if (!resampled)
        return std::unexpected(std::move(resampled).error());
    std::vector<float> const samples = std::move(*resampled);

    float const duration_s = static_cast<float>(samples.size()) / rate_hz;
    job.audio_duration_s = duration_s;
    // With the default limits, 10 s of audio gives 60 s and is raised to 120 s, while 60 s of
    // audio gets 360 s. The clock starts after decoding and resampling, so their time is not
    // counted.
    float const budget_s = std::max(limits.budget_factor * duration_s, static_cast<float>(limits.min_budget.count()));
    auto const budget_started = context.clock.steady_now();
    float const cap_s = chunk_cap_s(context.kind, limits);

    std::vector<AudioChunk> plan;
    // Audio within the cap is one chunk and does not touch the detector; longer audio needs
    // `context.vad` to be set.
    if (duration_s <= cap_s) {
        plan.push_back(AudioChunk { samples, 0.0f, static_cast<float>(samples.size()) / rate_hz });
    } else {
        plan = plan_chunks(samples, duration_s, cap_s, *context.vad);
    }

    if (!plan_matches(job.chunks, plan, limits.plan_match_tolerance_s)) {
        if (!job.chunks.empty())
            ZARN_LOG_INFO(context.logger("zarn_edge_stt::pipeline"),
                "transcribe: {}'s chunk plan ({} chunks) no longer matches the split ({} chunks) — re-planning, done "
                "chunks discarded",
                job.id, job.chunks.size(), plan.size());
        // Stored results are dropped as a whole, since segments made for other boundaries do not
        // line up with the plan. After this block `job.chunks[i]` describes `plan[i]`, which the
        // loop below relies on.
        job.chunks.clear();
        for (std::size_t i = 0; i < plan.size(); ++i)
            job.chunks.push_back(Chunk { .index = i, .start_s = plan[i].start_s, .end_s = plan[i].end_s });
    }

    job.status = JobStatus::Running;
    job.updated_at = now_ms(context.clock);
    (void)write_job_json(context.jobs_root, job);
    send_job_event(context.events, JobEvent { .job_id = job.id, .kind = JobEvent::Started {} });

    // A 30 s cap is 480000 samples; with the default slack a chunk of up to 480512 passes.
    auto const cap_samples = static_cast<std::size_t>(std::llround(static_cast<double>(cap_s) * rate_hz));
    std::size_t const total = plan.size();
    for (std::size_t i = 0; i < total; ++i) {
        if (job.chunks[i].done)
            continue;
        // Measured between chunks only, so a recognition already running is not cut off. Chunks
        // done in an earlier run are skipped before this test.
        auto const elapsed = context.clock.steady_now() - budget_started;
        float const elapsed_s = std::chrono::duration<float>(elapsed).count();
        if (elapsed_s > budget_s)
            return std::unexpected(
                fmt::format("transcription stalled: still on chunk {}/{} after {:.0f}s (budget {:.0f}s)", i + 1, total,
                    elapsed_s, budget_s));
        auto const& chunk = plan[i];
        if (chunk.samples.size() > cap_samples + limits.chunk_slack_samples)
            return std::unexpected(fmt::format("{}: a {:.1f} s chunk exceeds the engine's {:.0f} s cap",
                recognizer_kind_name(context.kind), static_cast<float>(chunk.samples.size()) / rate_hz, cap_s));
        auto recognized = context.engine.recognize(chunk.samples);
        if (!recognized)
            return std::unexpected(std::move(recognized).error());
        // The segments are stored before the record is written with `done` set, so a resumed job
        // finds the text of the chunks it skips.
        job.chunks[i].segments = chunk_segments(*recognized, chunk.start_s, chunk.end_s);
        job.chunks[i].done = true;
        job.updated_at = now_ms(context.clock);
        (void)write_job_json(context.jobs_root, job);
        send_job_event(context.events,
            JobEvent { .job_id = job.id, .kind = JobEvent::ChunkDone { i, chunk.start_s, chunk.end_s } });
    }
    // The chunks' copies are no longer needed; the diarizer works on the whole signal.
    plan.clear();

    // The job's own language wins over the recognizer's; "auto" leaves the field empty.
    if (job.params.language)
        job.detected_language = job.params.language;
    else if (context.recognizer_language != "auto")
        job.detected_language = context.recognizer_language;
    else
        job.detected_language.reset();

    std::vector<Segment> flattened;
    std::string transcript;
    for (auto const& stored : job.chunks)
        for (auto const& segment : stored.segments) {
            if (!flattened.empty())
                transcript += ' ';
            transcript += segment.text;
            flattened.push_back(segment);
            // Ids run on across chunks: two segments from the first chunk and three from the
            // second become 0 to 4.
            flattened.back().id = flattened.size() - 1;
        }
    job.transcript_text = transcript;

    // Must come before the final write, as it also fills `job.diarization`.
    auto turns = diarize_job(job, samples, context.diarizers, context.logger);

    job.status = JobStatus::Completed;
    job.updated_at = now_ms(context.clock);
    (void)write_job_json(context.jobs_root, job);

    return assemble_result(
        std::move(flattened), turns, job.detected_language, job.audio_duration_s, std::move(transcript));
}

void run_transcription_job(Job job, PipelineContext& context)
{
    auto const folder = job_folder(context.jobs_root, job.id);
    // Checked before joining, because `/` with an absolute path on the right drops the folder.
    if (!is_plain_file_name(job.audio_file)) {
        auto const error = fmt::format("read {}: invalid audio file name", common::files::path_text(job.audio_file));
        fail_transcription_job(context.jobs_root, context.events, std::move(job), error, now_ms(context.clock));
        return;
    }
    auto const path = folder / job.audio_file;
    auto bytes = common::files::read_whole_file(path);
    std::string read_error;
    // Two outcomes mean no bytes: a failed read, and a successful call with an empty optional,
    // which is reported as a file that does not exist.
    if (!bytes)
        read_error = bytes.error();
    else if (!*bytes)
        read_error = std::make_error_code(std::errc::no_such_file_or_directory).message();
    if (!read_error.empty()) {
        auto const error = fmt::format("read {}: {}", common::files::path_text(path), read_error);
        fail_transcription_job(context.jobs_root, context.events, std::move(job), error, now_ms(context.clock));
        return;
    }
    std::string const job_id = job.id;
    auto const* data = reinterpret_cast<std::byte const*>((*bytes)->data());
    auto result = transcribe_file(job, std::span<std::byte const>(data, (*bytes)->size()), context);
    if (!result) {
        auto const error = std::move(result).error();
        fail_transcription_job(context.jobs_root, context.events, std::move(job), error, now_ms(context.clock));
        return;
    }
    send_job_event(
        context.events, JobEvent { .job_id = job_id, .kind = JobEvent::Completed {}, .result = std::move(*result) });
}

}
