// The transcription worker: runs the jobs that the speech runtime queues, one at a time, with the
// models that model preparation loaded. For each job id it reads the record, makes the recognizer
// force the language the job asks for (rebuilding an offline recognizer on the blocking pool when
// the language changes), runs the job through the file pipeline on the blocking pool and turns a
// crash of that work into a failed job. It ends when its queue is closed and empty, after every job
// queued before.
//
// Errors given to jobs: the reader's texts, job_id_mismatch_error (recorded as a failed job in
// the folder the record was found in), "invalid language tag in job.json ({} bytes)", the
// recognizer builder's texts, "re-warm task panicked: {}", "transcription pipeline panicked: {}".
// Logs "transcribe: recognizer now forces '{}'" (target zarn_edge_stt::worker).
//
// Threads: one task on the runtime; the recognizer build and each job run on the blocking pool.
#pragma once

#include "common/async/executor.h"
#include "common/time/clock.h"
#include "edge-stt/jobs/job_events.h"
#include "edge-stt/pipeline/file_pipeline.h"
#include "edge-stt/recognizer/loaded_speech_models.h"
#include "edge-stt/runtime/claimed_jobs.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::stt {

using RecognizerBuilder
    = std::function<std::expected<Recognizer, std::string>(RecognizerFiles const&, ComputeSettings const&)>;
using RecognitionEngineFactory = std::function<std::unique_ptr<RecognitionEngine>(Recognizer)>;

// A record whose "id" names another job than the folder it was found in.
inline constexpr std::string_view job_id_mismatch_error = "the id in job.json differs from its folder name";

// What the worker works with, taken over from the loaded models.
struct WorkerModels {
    std::shared_ptr<std::filesystem::path const> jobs_root;
    RecognizerFiles recognizer_files {};
    ComputeSettings compute {};
    Recognizer recognizer {};
    // The language currently forced.
    std::string language {};
    std::shared_ptr<sherpa::VoiceActivityDetector> vad {};
    std::shared_ptr<Diarizers> diarizers {};
    JobEventSender events;
};

// Takes the worker's part of `models`; the queues' other ends stay in `models`.
WorkerModels worker_models(LoadedSpeechModels& models);

struct WorkerServices {
    common::async::Executor blocking_executor;
    std::shared_ptr<common::Clock const> clock;
    std::shared_ptr<ClaimedJobs> claims;
    LoggerLookup logger = process_logger;
    // create_recognizer and sherpa_recognition_engine when empty.
    RecognizerBuilder build_recognizer {};
    RecognitionEngineFactory make_engine {};
    PipelineLimits limits {};
};

boost::asio::awaitable<void> run_transcription_worker(
    WorkerModels models, JobQueueReceiver jobs, WorkerServices services);

}
