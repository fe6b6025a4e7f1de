/*
 * Turns each job event into log entries and cloud messages. For each event, forward_job_events
 * runs one step on the blocking pool, where look_up reads the job's record from disk and
 * handle_event builds an Outcome from event and record; the coroutine then passes that Outcome to
 * the host. The next event is received only after the previous one is finished, which keeps
 * messages in event order and lets the map of start times do without a lock.
 */
#include "edge-stt/runtime/job_event_forwarder.h"

#include "common/async/spawn_blocking.h"
#include "common/json/json_value.h"

#include <chrono>
#include <map>

namespace zarn::stt {

namespace {

namespace json = common::json;

// Widening keeps the 32-bit rounding visible: 0.1f becomes about 0.10000000149, so a reader of the
// JSON should not compare it with 0.1 exactly.
json::Value seconds(float value)
{
    return json::Value(static_cast<double>(value));
}

// An absent text still yields a value, so the "language" key is present in every result; "speaker"
// and "speakers" are left out instead.
json::Value optional_text(std::optional<std::string> const& text)
{
    return text ? json::Value(*text) : json::Value();
}

json::Value segment_json(Segment const& segment)
{
    json::Value out = json::Value::object();
    out["id"] = segment.id;
    out["start"] = seconds(segment.start);
    out["end"] = seconds(segment.end);
    out["text"] = segment.text;
    // Presence decides, not content: a speaker that is set to an empty string is still written.
    if (segment.speaker)
        out["speaker"] = *segment.speaker;
    if (!segment.words.empty()) {
        json::Value words = json::Value::array();
        for (auto const& word : segment.words) {
            json::Value w = json::Value::object();
            w["text"] = word.text;
            w["start"] = seconds(word.start);
            w["end"] = seconds(word.end);
            words.push_back(std::move(w));
        }
        out["words"] = std::move(words);
    }
    return out;
}

// What the job's record on disk adds to an event. `file` is filled in either case, with the job id
// when the record can't be read; an empty request_id means either that or a job with no cloud
// request.
struct JobLookup {
    std::string file;
    std::optional<std::string> request_id;
    std::optional<Job> job;
};

}

json::Value transcription_result_json(TranscriptionResult const& result)
{
    json::Value out = json::Value::object();
    out["text"] = result.text;
    out["language"] = optional_text(result.language);
    out["duration"] = result.duration ? seconds(*result.duration) : json::Value();
    json::Value segments = json::Value::array();
    for (auto const& segment : result.segments)
        segments.push_back(segment_json(segment));
    out["segments"] = std::move(segments);
    // A list that is present but empty gives "speakers": [], while an absent list gives no key.
    if (result.speakers) {
        json::Value speakers = json::Value::array();
        for (auto const& speaker : *result.speakers)
            speakers.push_back(speaker);
        out["speakers"] = std::move(speakers);
    }
    return out;
}

json::Value progress_message(std::string const& request_id, Job const& job, std::uint64_t index, float end_s)
{
    // The transcript is cumulative: it joins the segments of all chunks recorded so far, not just
    // those of chunk `index`. The flag, rather than a test for an empty string, places the spaces,
    // so an empty first segment followed by "hi" gives " hi".
    std::string transcript;
    bool first = true;
    for (auto const& chunk : job.chunks)
        for (auto const& segment : chunk.segments) {
            if (!first)
                transcript += ' ';
            transcript += segment.text;
            first = false;
        }
    json::Value message = json::Value::object();
    message["action"] = "transcription_result";
    message["request_id"] = request_id;
    message["done"] = false;
    message["transcript"] = std::move(transcript);
    json::Value progress = json::Value::object();
    // `index` counts from zero and the message from one: index 0 of a job with four chunks is sent
    // as chunk 1, total 4.
    progress["chunk"] = static_cast<std::uint64_t>(index + 1);
    progress["total"] = static_cast<std::uint64_t>(job.chunks.size());
    progress["seconds"] = seconds(end_s);
    message["progress"] = std::move(progress);
    return message;
}

namespace {

// What one event turns into besides the host's start notice.
struct Outcome {
    std::optional<json::Value> log_entry;
    std::optional<json::Value> cloud_message;
};

using StartTimes = std::map<std::string, std::chrono::steady_clock::time_point>;

Outcome handle_event(
    ForwarderContext const& context, StartTimes& started, JobEvent const& event, JobLookup const& record)
{
    Outcome outcome;
    if (std::holds_alternative<JobEvent::Started>(event.kind)) {
        // The entry lives until the job completes or fails, so the map holds only jobs in
        // progress. A second start of the same id overwrites the earlier time.
        started[event.job_id] = context.clock->steady_now();
        context.host->transcribe_start();
    } else if (auto const* done = std::get_if<JobEvent::ChunkDone>(&event.kind)) {
        // The event carries only the index and end time; the text comes from the record, so
        // without a readable record no progress is sent.
        if (record.job && record.request_id)
            outcome.cloud_message = progress_message(*record.request_id, *record.job, done->index, done->end_s);
    } else if (std::holds_alternative<JobEvent::Completed>(event.kind)) {
        // Stays 0 when no start was seen for this job.
        std::uint64_t elapsed_ms = 0;
        if (auto found = started.find(event.job_id); found != started.end()) {
            auto const elapsed = context.clock->steady_now() - found->second;
            // The clamp comes before the cast because a negative count turned into an unsigned
            // number would wrap to a huge duration. Fractions are cut off: 1999.9 ms is logged as
            // 1999.
            elapsed_ms = static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
            started.erase(found);
        }
        json::Value entry = json::Value::object();
        entry["model"] = context.model_id;
        entry["file"] = record.file;
        entry["status"] = "ok";
        // A completion without a result is still logged as "ok", with 0 segments and 0 seconds of
        // audio, but sends no cloud message.
        entry["segments"] = static_cast<std::uint64_t>(event.result ? event.result->segments.size() : 0);
        entry["audioSecs"] = seconds(event.result && event.result->duration ? *event.result->duration : 0.0f);
        entry["durationMs"] = elapsed_ms;
        outcome.log_entry = std::move(entry);
        if (record.request_id && event.result) {
            json::Value message = json::Value::object();
            message["action"] = "transcription_result";
            message["request_id"] = *record.request_id;
            message["done"] = true;
            message["transcript"] = event.result->text;
            message["result"] = transcription_result_json(*event.result);
            outcome.cloud_message = std::move(message);
        }
    } else if (auto const* failed = std::get_if<JobEvent::Failed>(&event.kind)) {
        // A failed job logs no duration, so its start time is only discarded.
        started.erase(event.job_id);
        json::Value entry = json::Value::object();
        entry["model"] = context.model_id;
        entry["file"] = record.file;
        entry["status"] = "error";
        entry["error"] = failed->error;
        outcome.log_entry = std::move(entry);
        if (record.request_id) {
            json::Value message = json::Value::object();
            message["action"] = "transcription_result";
            message["request_id"] = *record.request_id;
            // This message has "error" where a finished one has "done", "transcript" and "result".
            message["error"] = failed->error;
            outcome.cloud_message = std::move(message);
        }
    }
    return outcome;
}

// Reads the record afresh for each event, since its chunks grow while the job runs. A failed read
// is not reported; the caller gets the fallback values.
JobLookup look_up(std::filesystem::path const& root, std::string const& id)
{
    JobLookup found { .file = id, .request_id = std::nullopt, .job = std::nullopt };
    auto job = read_job_json(root, id);
    if (job) {
        found.file = job->audio_file;
        found.request_id = job->ws_request_id;
        // Moved last, after the two fields above have been copied out of it.
        found.job = std::move(*job);
    }
    return found;
}

}

boost::asio::awaitable<void> forward_job_events(ForwarderContext context, JobEventReceiver events)
{
    // Shared with the blocking steps, which must stay valid on their own.
    auto started = std::make_shared<StartTimes>();
    for (;;) {
        auto next = co_await events.receive();
        if (!next)
            break;
        // The record is read, and the edge log appended, on the blocking pool; the host's events go
        // out from this task. The log record comes before the cloud hears of the result.
        auto step = [context, started, event = std::move(*next)] {
            auto const record = look_up(*context.jobs_root, event.job_id);
            auto outcome = handle_event(context, *started, event, record);
            // The entry is passed without a move because the coroutine hands the same one to
            // transcribe_log afterwards.
            if (outcome.log_entry)
                context.host->append_edge_log("transcribe", *outcome.log_entry);
            return outcome;
        };
        auto outcome = co_await common::async::spawn_blocking(context.blocking_executor, std::move(step));
        // If the step itself failed there is no outcome to send. Only this event is dropped;
        // leaving the loop here would silence every later job.
        if (!outcome)
            continue;
        if (outcome->log_entry)
            context.host->transcribe_log(std::move(*outcome->log_entry));
        // The send result is ignored, so a message that could not be sent is not retried here.
        if (outcome->cloud_message)
            (void)context.host->send_to_cloud(std::move(*outcome->cloud_message));
    }
}

}
