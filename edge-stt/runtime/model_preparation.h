// Model preparation: turns a model id into running machinery for the speech runtime. It checks that
// the model and the voice-activity file are installed, collects the installed diarization models,
// has everything loaded on the blocking pool, reports each stage on the host's transcription status
// and, on success, starts the transcription worker and the job event forwarder.
//
// Status texts: "" (not installed), "⟳ warming ({id})", "✓ loaded ({id}, {compute label})",
// "✗ failed: {}". Logs (target zarn_edge_stt::runtime): "transcribe: model '{}' not downloaded —
// STT off (`zarn-edge model download {}`)", "loading transcription model '{}' into memory…",
// "transcription model '{}' ready on {} ({:.1}s){}", "transcription model '{}' warmup failed: {}",
// "transcription model '{}' warmup task panicked: {}".
//
// Threads: a step of the runtime's task; file checks and the load run on the blocking pool.
#pragma once

#include "common/async/executor.h"
#include "common/async/join_handle.h"
#include "common/time/clock.h"
#include "edge-stt/device/stt_model_load_task.h"
#include "edge-stt/jobs/job_events.h"
#include "edge-stt/model/installed_models.h"
#include "edge-stt/runtime/claimed_jobs.h"
#include "edge-stt/runtime/transcription_host.h"
#include "edge-stt/runtime/transcription_worker.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarn::stt {

// What the runtime and its preparations use of the program, shared by every runtime.
struct SpeechRuntimeServices {
    common::async::Executor executor;
    common::async::Executor blocking_executor;
    std::shared_ptr<SpeechModelCatalog const> catalog;
    std::shared_ptr<common::Clock const> clock;
    // Jobs being run by any worker of the process.
    std::shared_ptr<ClaimedJobs> claims = std::make_shared<ClaimedJobs>();
    // Loads the models; stt_model_load_task with the process's device services in the program.
    std::function<std::expected<SttModelLoadResult, std::string>(SttModelLoadRequest const&)> load_models;
    LoggerLookup logger = process_logger;
    // The worker's seams; the real recognizer and engine when empty.
    RecognizerBuilder build_recognizer {};
    RecognitionEngineFactory make_engine {};
    PipelineLimits pipeline_limits {};
    FileVerificationLimits verification {};
};

struct PreparedModels {
    std::optional<DiarizationModelPaths> diarization_paths;
    JobQueueSender jobs;
    common::async::JoinHandle<void> worker;
};

// Off (nothing) or prepared.
boost::asio::awaitable<std::optional<PreparedModels>> prepare_stt_models(std::string model_id,
    std::shared_ptr<std::filesystem::path const> jobs_root, std::filesystem::path data_folder,
    ProviderPreference provider, std::shared_ptr<TranscriptionHost const> host,
    std::shared_ptr<SpeechRuntimeServices const> services);

// "nemotron, pyannote past 8 speakers", "nemotron", "pyannote" or "none".
std::string_view describe_diarization(std::optional<DiarizationModelPaths> const& paths);

}
