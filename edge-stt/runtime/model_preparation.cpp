/*
 * Takes a model id to a running transcription worker: finds and verifies the files, has the
 * services load them, then starts the worker and the event forwarder. Finding and loading run on
 * the blocking pool while the coroutine is suspended. Every early exit sets a host status and
 * returns nullopt before either task is started. On success the caller receives the sender of the
 * job queue and the worker's handle, while the forwarder runs detached.
 */
#include "edge-stt/runtime/model_preparation.h"

#include "common/async/spawn_blocking.h"
#include "edge-stt/runtime/job_event_forwarder.h"

#include <fmt/format.h>

#include <chrono>

namespace zarn::stt {

namespace {

struct InstalledFiles {
    std::optional<RecognizerFiles> recognizer;
    std::optional<std::filesystem::path> vad;
    std::optional<DiarizationModelPaths> diarization;
};

InstalledFiles find_installed(
    std::string const& model_id, std::filesystem::path const& data_folder, SpeechRuntimeServices const& services)
{
    auto const& catalog = *services.catalog;
    InstalledFiles found;
    auto const folder = installed_model_dir(data_folder, model_id, catalog, services.verification);
    auto const* row = stt_catalog_lookup(model_id, catalog);
    if (folder && row != nullptr) {
        // The catalogue row holds file names relative to the model's folder. Both dots count for
        // `quantized`: "encoder.int8.onnx" matches, "encoder-int8.onnx" does not.
        found.recognizer = RecognizerFiles {
            .encoder = *folder / row->encoder,
            .decoder = *folder / row->decoder,
            .tokens = *folder / row->tokens,
            .joiner = row->joiner ? std::optional(*folder / *row->joiner) : std::nullopt,
            .quantized = row->encoder.find(".int8.") != std::string::npos,
            .kind = row->kind,
        };
    }
    if (auto models = models_dir(data_folder)) {
        auto const& file = catalog.voice_activity_file;
        auto const path = *models / file.name;
        // A detector file whose size or hash does not match leaves `vad` empty, which stops the
        // preparation just as a missing model does.
        if (verify_file_sha256(path, file.size, file.sha256, services.verification))
            found.vad = path;
    }
    // Diarization files are looked up only when the two required parts were found, as preparation
    // stops without them and the check would be wasted.
    if (found.recognizer && found.vad)
        found.diarization = diarization_model_files(data_folder, catalog, services.verification);
    return found;
}

std::string_view diarization_suffix_name(std::optional<DiarizationModelPaths> const& paths)
{
    return describe_diarization(paths);
}

}

// Goes by the paths alone, so it tells which backends have files, not which have loaded. Absent
// paths and paths with neither backend both give "none".
std::string_view describe_diarization(std::optional<DiarizationModelPaths> const& paths)
{
    bool const nemotron = paths && paths->nemotron_folder;
    bool const pyannote = paths && paths->pyannote;
    if (nemotron && pyannote)
        return "nemotron, pyannote past 8 speakers";
    if (nemotron)
        return "nemotron";
    if (pyannote)
        return "pyannote";
    return "none";
}

// g++ 12 reports a false -Wmismatched-new-delete on this coroutine's frame (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<std::optional<PreparedModels>> prepare_stt_models(std::string model_id,
    std::shared_ptr<std::filesystem::path const> jobs_root, std::filesystem::path data_folder,
    ProviderPreference provider, std::shared_ptr<TranscriptionHost const> host,
    std::shared_ptr<SpeechRuntimeServices const> services)
{
    auto& log = services->logger("zarn_edge_stt::runtime");
    // The step owns copies of the strings and shares the services, so it borrows nothing from this
    // coroutine while it runs on another thread.
    auto find = [model_id, data_folder, services] { return find_installed(model_id, data_folder, *services); };
    auto found = co_await common::async::spawn_blocking(services->blocking_executor, std::move(find));
    // A failed lookup step, a missing model and a missing detector all leave here, and the host
    // gets an empty status rather than a failure text.
    if (!found || !found->recognizer || !found->vad) {
        ZARN_LOG_INFO(
            log, "transcribe: model '{}' not downloaded — STT off (`zarn-edge model download {}`)", model_id, model_id);
        host->transcribe_status("");
        co_return std::nullopt;
    }
    auto const diarization_paths = found->diarization;

    ZARN_LOG_INFO(log, "loading transcription model '{}' into memory…", model_id);
    host->transcribe_status(fmt::format("⟳ warming ({})", model_id));
    // Taken before the load is queued, so the time logged at the end includes any wait for a free
    // thread in the pool.
    auto const started = services->clock->steady_now();

    SttModelLoadRequest request {
        .recognizer_files = *found->recognizer,
        .vad_model_path = *found->vad,
        .diarization_paths = diarization_paths,
        .jobs_folder = jobs_root,
        .provider_preference = provider,
    };
    auto load = [services, request = std::move(request)] { return services->load_models(request); };
    auto loaded = co_await common::async::spawn_blocking(services->blocking_executor, std::move(load));
    // There are two layers of failure: this one means the step itself broke off, and the next one
    // means load_models ran and returned an error. A panic is shown by its bare message, other
    // errors in their full text.
    if (!loaded) {
        auto const text = loaded.error().is_panic() ? loaded.error().message() : loaded.error().to_string();
        host->transcribe_status(fmt::format("✗ failed: {}", text));
        ZARN_LOG_WARN(log, "transcription model '{}' warmup task panicked: {}", model_id, text);
        co_return std::nullopt;
    }
    if (!*loaded) {
        host->transcribe_status(fmt::format("✗ failed: {}", loaded->error()));
        ZARN_LOG_WARN(log, "transcription model '{}' warmup failed: {}", model_id, loaded->error());
        co_return std::nullopt;
    }
    // The first dereference opens the step's result, the second the load's own; both were checked
    // above.
    SttModelLoadResult result = std::move(**loaded);
    // Built from the provider the load reports, not the preference in the request: Cpu with the
    // note "no CUDA" reads "CPU — no CUDA".
    auto const label = compute_label(result.note, result.provider);
    host->transcribe_status(fmt::format("✓ loaded ({}, {})", model_id, label));
    // Skips the clock read and the formatting when Info is off.
    if (log.is_enabled(common::logging::LogLevel::Info)) {
        double const seconds = std::chrono::duration<double>(services->clock->steady_now() - started).count();
        std::string const suffix = diarization_paths
            ? fmt::format(" + diarization ({})", diarization_suffix_name(diarization_paths))
            : std::string();
        ZARN_LOG_INFO(log, "transcription model '{}' ready on {} ({:.1f}s){}", model_id, label, seconds, suffix);
    }

    auto& models = result.models;
    WorkerServices worker_services {
        .blocking_executor = services->blocking_executor,
        .clock = services->clock,
        .claims = services->claims,
        .logger = services->logger,
        .build_recognizer = services->build_recognizer,
        .make_engine = services->make_engine,
        .limits = services->pipeline_limits,
    };
    // Must come before the event sender is dropped below, because worker_models gives the worker
    // its own sender from `models`.
    auto worker_task
        = run_transcription_worker(worker_models(models), std::move(models.job_queue.receiver), worker_services);
    auto worker = common::async::spawn(services->executor, std::move(worker_task));
    ForwarderContext forwarder {
        .data_folder = data_folder,
        .model_id = model_id,
        .jobs_root = jobs_root,
        .host = host,
        .blocking_executor = services->blocking_executor,
        .clock = services->clock,
    };
    auto forwarder_task = forward_job_events(std::move(forwarder), std::move(models.job_events.receiver));
    // Nobody waits for the forwarder; it ends by itself when its queue closes.
    common::async::spawn(services->executor, std::move(forwarder_task)).detach();
    // The worker and its jobs hold the only senders of the event queue: the forwarder ends with them.
    {
        // Moving the sender into this block destroys it at the closing brace. While any sender is
        // alive the forwarder's receive() keeps waiting, so one left in `models` would hold the
        // queue open for as long as this frame exists.
        auto dropped = std::move(models.job_events.sender);
    }
    co_return PreparedModels {
        .diarization_paths = diarization_paths,
        .jobs = std::move(models.job_queue.sender),
        .worker = std::move(worker),
    };
}

#pragma GCC diagnostic pop

}
