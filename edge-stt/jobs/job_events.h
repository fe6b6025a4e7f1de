// The job event queue: an unbounded queue of many senders (the worker and every running job) and
// one receiver (the forwarder). Sending never waits; an event whose receiver is gone is dropped.
//
// fail_transcription_job records a job's failure in its folder and reports it on the queue.
// Blocking (it writes "job.json"); call it from the blocking pool. Any thread.
#pragma once

#include "common/async/channel.h"
#include "edge-stt/jobs/job.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zarn::stt {

using JobEventSender = common::async::ChannelSender<JobEvent>;
using JobEventReceiver = common::async::ChannelReceiver<JobEvent>;

// The job queue: job ids from the runtime's scan to the worker.
using JobQueueSender = common::async::ChannelSender<std::string>;
using JobQueueReceiver = common::async::ChannelReceiver<std::string>;

// Sends without waiting; an event nobody receives any more is dropped.
void send_job_event(JobEventSender& events, JobEvent event);

// Sets "failed", the error (replacing an earlier one) and "updated_at" = `now_ms`, writes the
// record (a failed write is dropped: the job may then be picked up again later) and sends Failed.
void fail_transcription_job(std::filesystem::path const& jobs_root, JobEventSender& events, Job job,
    std::string const& error, std::uint64_t now_ms);

}
