// The speech runtime: the long-lived task that keeps one transcription model ready and feeds the
// jobs that appear in the jobs root ("transcribe" in the data folder) to the worker. It prepares
// the model at start and whenever its control queue brings another model id; once a tick, while a
// model is ready, it re-prepares when the installed diarization models changed, then lists the job
// folders and queues every pending or interrupted job not queued yet. It ends when the control
// queue is closed; the worker then finishes what it was given.
//
// Job ids found "completed" or "failed" are remembered for the runtime's life, so that a tick reads
// only the records that may still need work. A job that a worker of the process is running (a
// runtime stopped a moment ago) is left to it.
//
// Logs "transcribe: diarization models changed ({}) — re-warming '{}'" (target
// zarn_edge_stt::runtime).
//
// Threads: one task on the runtime; listings and record reads run on the blocking pool.
#pragma once

#include "common/async/channel.h"
#include "edge-stt/runtime/model_preparation.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace zarn::stt {

struct SpeechRuntimeTimings {
    // Between scans; the first is due at once.
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
};

using ModelQueueReceiver = common::async::ChannelReceiver<std::string>;

boost::asio::awaitable<void> run_stt_runtime(std::filesystem::path data_folder, ProviderPreference provider,
    std::shared_ptr<TranscriptionHost const> host, std::string model_id, ModelQueueReceiver control,
    std::shared_ptr<SpeechRuntimeServices const> services, SpeechRuntimeTimings timings = {});

}
