/*
 * Reports job progress on the queue; a failure is set on the function's own copy of the job and
 * written to disk before the event goes out.
 */
#include "edge-stt/jobs/job_events.h"

namespace zarn::stt {

void send_job_event(JobEventSender& events, JobEvent event)
{
    (void)events.send(std::move(event));
}

void fail_transcription_job(std::filesystem::path const& jobs_root, JobEventSender& events, Job job,
    std::string const& error, std::uint64_t now_ms)
{
    job.status = JobStatus::Failed;
    job.error = error;
    job.updated_at = now_ms;
    (void)write_job_json(jobs_root, job);
    send_job_event(events, JobEvent { .job_id = job.id, .kind = JobEvent::Failed { error }, .result = std::nullopt });
}

}
