// The job event forwarder: tells the outside world about transcription jobs. Each event becomes
// events for the web interface ("zarn://transcribe-start", "zarn://transcribe-log"), "transcribe"
// records in the edge log, and "transcription_result" messages to the cloud for every job that
// answers a cloud request ("ws_request_id"): a progress message after each chunk, then one final
// message with the transcript or the error.
//
// Threads: one task on the runtime; it is the only reader of its queue and ends when every sender
// is gone. File reads and log appends go to the blocking pool.
#pragma once

#include "common/async/executor.h"
#include "common/json/json_fwd.h"
#include "common/time/clock.h"
#include "edge-stt/jobs/job_events.h"
#include "edge-stt/runtime/transcription_host.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace zarn::stt {

struct ForwarderContext {
    // For the edge log.
    std::filesystem::path data_folder;
    std::string model_id;
    std::shared_ptr<std::filesystem::path const> jobs_root;
    std::shared_ptr<TranscriptionHost const> host;
    common::async::Executor blocking_executor;
    std::shared_ptr<common::Clock const> clock;
};

// The "result" object: text, language, duration, segments (speaker and words only when present),
// then speakers when the result has them. Seconds travel as 64-bit numbers widened from 32 bits.
common::json::Value transcription_result_json(TranscriptionResult const& result);

// {"action":"transcription_result","request_id","done":false,"transcript","progress":{chunk,total,seconds}}
// for chunk `index` of the job as recorded.
common::json::Value progress_message(std::string const& request_id, Job const& job, std::uint64_t index, float end_s);

boost::asio::awaitable<void> forward_job_events(ForwarderContext context, JobEventReceiver events);

}
