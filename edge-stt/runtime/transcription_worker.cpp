#include "edge-stt/runtime/transcription_worker.h"

#include "common/async/spawn_blocking.h"
#include "edge-stt/realtime/language_tag.h"

#include <fmt/format.h>

namespace zarn::stt {

namespace {

std::uint64_t now_ms(common::Clock const& clock)
{
    auto const ms = clock.now_unix_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string panic_report(common::TaskError const& error)
{
    return error.message().empty() ? error.to_string() : error.message();
}

// Releases a claim when the job's turn ends, however it ends.
class ClaimRelease {
public:
    ClaimRelease(std::shared_ptr<ClaimedJobs> claims, std::string id)
        : claims_(std::move(claims))
        , id_(std::move(id))
    {
    }
    ClaimRelease(ClaimRelease const&) = delete;
    ClaimRelease& operator=(ClaimRelease const&) = delete;
    ~ClaimRelease() { claims_->release(id_); }

private:
    std::shared_ptr<ClaimedJobs> claims_;
    std::string id_;
};

std::string wanted_language(Job const& job, RecognizerKind kind)
{
    if (job.params.language)
        return *job.params.language;
    return kind == RecognizerKind::NemotronStreaming ? "auto" : "fr";
}

}

WorkerModels worker_models(LoadedSpeechModels& models)
{
    return WorkerModels {
        .jobs_root = models.jobs_folder,
        .recognizer_files = models.recognizer_files,
        .compute = models.compute,
        .recognizer = models.recognizer,
        .language = models.language,
        .vad = models.vad,
        .diarizers = models.diarizers,
        .events = models.job_events.sender,
    };
}

// g++ 12 reports a false -Wmismatched-new-delete on this coroutine's frame (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Records the job's failure in its folder and reports it; the write runs on the blocking pool.
boost::asio::awaitable<void> fail_job(common::async::Executor blocking_executor, std::filesystem::path root,
    JobEventSender events, Job job, std::string error, std::shared_ptr<common::Clock const> clock)
{
    auto fail = [root = std::move(root), events = std::move(events), job = std::move(job), error = std::move(error),
                    clock = std::move(clock)]() mutable {
        fail_transcription_job(root, events, std::move(job), error, now_ms(*clock));
    };
    (void)co_await common::async::spawn_blocking(blocking_executor, std::move(fail));
}

}

boost::asio::awaitable<void> run_transcription_worker(
    WorkerModels models, JobQueueReceiver jobs, WorkerServices services)
{
    if (!services.build_recognizer)
        services.build_recognizer = &create_recognizer;
    if (!services.make_engine)
        services.make_engine = &sherpa_recognition_engine;
    std::filesystem::path const root = *models.jobs_root;
    auto& worker_log = services.logger("zarn_edge_stt::worker");

    for (;;) {
        auto next = co_await jobs.receive();
        if (!next)
            break;
        std::string const id = std::move(*next);
        // Another worker (of a runtime stopped a moment ago) is running this job; it reports it.
        if (!services.claims->try_claim(id))
            continue;
        ClaimRelease const release(services.claims, id);

        auto read = [root, id] { return read_job_json(root, id); };
        auto record = co_await common::async::spawn_blocking(services.blocking_executor, std::move(read));
        if (!record || !*record) {
            std::string error = record ? record->error() : panic_report(record.error());
            send_job_event(models.events, JobEvent { .job_id = id, .kind = JobEvent::Failed { std::move(error) } });
            continue;
        }
        Job job = std::move(**record);
        // Finished by another worker between the scan that queued it and now.
        if (job.status == JobStatus::Completed || job.status == JobStatus::Failed)
            continue;

        // Every later write goes to the folder named by the record's id, so an id other than the
        // folder's would send the job's progress and result into another job's folder, or out of
        // the jobs root, and leave this one pending for ever. The folder is the job.
        if (job.id != id) {
            job.id = id;
            co_await fail_job(services.blocking_executor, root, models.events, std::move(job),
                std::string(job_id_mismatch_error), services.clock);
            continue;
        }

        if (job.params.language && !is_valid_language_tag(*job.params.language)) {
            auto error = fmt::format("invalid language tag in job.json ({} bytes)", job.params.language->size());
            co_await fail_job(
                services.blocking_executor, root, models.events, std::move(job), std::move(error), services.clock);
            continue;
        }

        auto const kind = models.recognizer.kind;
        if (kind != RecognizerKind::ParakeetTransducer) {
            auto wanted = wanted_language(job, kind);
            if (wanted != models.language) {
                std::optional<Recognizer> replacement;
                if (models.recognizer.handle != nullptr && models.recognizer.handle->is_online()) {
                    replacement = Recognizer { wanted, models.recognizer.handle, kind };
                } else {
                    auto compute = models.compute;
                    compute.language = wanted;
                    auto build = [builder = services.build_recognizer, files = models.recognizer_files, compute] {
                        return builder(files, compute);
                    };
                    auto built = co_await common::async::spawn_blocking(services.blocking_executor, std::move(build));
                    std::optional<std::string> failure;
                    if (!built)
                        failure = fmt::format("re-warm task panicked: {}", panic_report(built.error()));
                    else if (!*built)
                        failure = built->error();
                    else
                        replacement = std::move(**built);
                    if (failure) {
                        co_await fail_job(services.blocking_executor, root, models.events, std::move(job),
                            std::move(*failure), services.clock);
                        continue;
                    }
                }
                ZARN_LOG_INFO(worker_log, "transcribe: recognizer now forces '{}'", wanted);
                models.recognizer = std::move(*replacement);
                models.language = std::move(wanted);
            }
        }

        // Everything the run uses is its own copy: a run cannot be interrupted, and it must stay
        // valid even if this task were to end before it.
        auto run = [make_engine = services.make_engine, recognizer = models.recognizer, root, vad = models.vad,
                       diarizers = models.diarizers, events = models.events, clock = services.clock,
                       logger = services.logger, limits = services.limits, job]() mutable {
            auto engine = make_engine(recognizer);
            PipelineContext context {
                .jobs_root = root,
                .engine = *engine,
                .kind = recognizer.kind,
                .recognizer_language = recognizer.language,
                .vad = vad.get(),
                .diarizers = diarizers.get(),
                .events = events,
                .clock = *clock,
                .logger = logger,
                .limits = limits,
            };
            run_transcription_job(std::move(job), context);
        };
        auto ran = co_await common::async::spawn_blocking(services.blocking_executor, std::move(run));
        if (!ran) {
            auto const error = fmt::format("transcription pipeline panicked: {}", panic_report(ran.error()));
            auto fail = [root, id, events = models.events, error, clock = services.clock]() mutable {
                auto again = read_job_json(root, id);
                if (again) {
                    // Recorded where the job was found, whatever id the record now holds.
                    again->id = id;
                    fail_transcription_job(root, events, std::move(*again), error, now_ms(*clock));
                } else {
                    send_job_event(events, JobEvent { .job_id = id, .kind = JobEvent::Failed { error } });
                }
            };
            (void)co_await common::async::spawn_blocking(services.blocking_executor, std::move(fail));
        }
    }
}

#pragma GCC diagnostic pop

}
