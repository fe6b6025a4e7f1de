/*
 * Runs one loop that waits on the control queue until the next tick is due. A message can replace
 * the model; a tick compares the installed diarization files with the loaded ones, then scans the
 * job folders. Both paths share one teardown and preparation step, and the scan feeds the current
 * worker's queue. Two sets of job ids carry over between ticks and keep a job from being queued
 * twice.
 */
#include "edge-stt/runtime/speech_runtime.h"

#include "common/async/spawn_blocking.h"
#include "common/async/timeout.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace zarn::stt {

namespace {

// What one scan found on disk.
struct ScanResult {
    std::vector<std::string> to_queue;
    std::vector<std::string> finished;
};

// Claimed and unreadable jobs land in neither list, so a later scan looks at them again. Any
// status other than completed or failed counts as work, which is how interrupted jobs return to
// the queue.
ScanResult scan_jobs(std::filesystem::path const& root, std::set<std::string> const& skip, ClaimedJobs const& claims)
{
    ScanResult result;
    auto names = list_job_folders(root);
    if (!names)
        return result;
    for (auto& name : *names) {
        if (skip.contains(name) || claims.is_claimed(name))
            continue;
        auto job = read_job_json(root, name);
        if (!job)
            continue;
        if (job->status == JobStatus::Completed || job->status == JobStatus::Failed)
            result.finished.push_back(std::move(name));
        else
            result.to_queue.push_back(std::move(name));
    }
    return result;
}

// Compares component by component without touching the disk: "a//b" equals "a/b", but "a/./b" does
// not.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same_diarization(std::optional<DiarizationModelPaths> const& a, std::optional<DiarizationModelPaths> const& b)
{
    // Two absent sets are equal; one absent set is a change.
    if (!a || !b)
        return !a && !b;
    if (a->nemotron_folder.has_value() != b->nemotron_folder.has_value())
        return false;
    if (a->nemotron_folder && !same_path(*a->nemotron_folder, *b->nemotron_folder))
        return false;
    if (a->pyannote.has_value() != b->pyannote.has_value())
        return false;
    return !a->pyannote
        || (same_path(a->pyannote->segmentation, b->pyannote->segmentation)
            && same_path(a->pyannote->embedding, b->pyannote->embedding));
}

}

// g++ 12 reports a false -Wmismatched-new-delete on this coroutine's frame (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<void> run_stt_runtime(std::filesystem::path data_folder, ProviderPreference provider,
    std::shared_ptr<TranscriptionHost const> host, std::string model_id, ModelQueueReceiver control,
    std::shared_ptr<SpeechRuntimeServices const> services, SpeechRuntimeTimings timings)
{
    auto& log = services->logger("zarn_edge_stt::runtime");
    auto const jobs_root = std::make_shared<std::filesystem::path const>(data_folder / "transcribe");
    std::optional<PreparedModels> prepared
        = co_await prepare_stt_models(model_id, jobs_root, data_folder, provider, host, services);
    std::set<std::string> enqueued;
    std::set<std::string> finished;
    auto next_tick = std::chrono::steady_clock::now();

    for (;;) {
        bool re_prepare = false;
        auto const wait = next_tick - std::chrono::steady_clock::now();
        // With a one second tick, a scan that took 0.3 s leaves about 0.7 s to wait; one that took
        // 1.4 s gives a negative wait, raised to zero. An empty outer result means the tick is
        // due.
        auto message = co_await common::async::with_timeout(
            std::max(wait, std::chrono::steady_clock::duration::zero()), control.receive());
        if (message) {
            if (!*message)
                break; // the control queue is closed: stop
            auto wanted = std::move(**message);
            // The same id is ignored only while a model is ready; otherwise it retries the
            // preparation.
            if (prepared && wanted == model_id)
                continue;
            model_id = std::move(wanted);
            re_prepare = true;
        } else {
            next_tick = std::chrono::steady_clock::now() + timings.tick;
            if (!prepared)
                continue;
            auto check = [data_folder, services] {
                return diarization_model_files(data_folder, *services->catalog, services->verification);
            };
            auto installed = co_await common::async::spawn_blocking(services->blocking_executor, std::move(check));
            // A check that failed to run leaves the loaded models in place.
            if (installed && !same_diarization(*installed, prepared->diarization_paths)) {
                ZARN_LOG_INFO(log, "transcribe: diarization models changed ({}) — re-warming '{}'",
                    describe_diarization(*installed), model_id);
                re_prepare = true;
            }
        }

        if (re_prepare) {
            if (prepared) {
                // The worker runs every job already queued, then ends; only then are the models let go.
                {
                    // The sender must go before the join: the worker ends only once its queue is
                    // closed, so joining first would wait for ever.
                    auto closing = std::move(prepared->jobs);
                }
                (void)co_await prepared->worker.join();
                prepared.reset();
            }
            // The new worker has a new queue, so unfinished jobs must be offered again; finished
            // ids stay remembered.
            enqueued.clear();
            prepared = co_await prepare_stt_models(model_id, jobs_root, data_folder, provider, host, services);
            // After a message the scan waits for its tick, since next_tick is unchanged.
            if (message || !prepared)
                continue;
        }

        std::set<std::string> skip = enqueued;
        skip.insert(finished.begin(), finished.end());
        auto scan = [root = jobs_root, skip = std::move(skip), claims = services->claims] {
            return scan_jobs(*root, skip, *claims);
        };
        auto found = co_await common::async::spawn_blocking(services->blocking_executor, std::move(scan));
        if (!found)
            continue;
        finished.insert(found->finished.begin(), found->finished.end());
        for (auto& name : found->to_queue) {
            // Recorded before the send, which moves the name away.
            enqueued.insert(name);
            (void)prepared->jobs.send(std::move(name));
        }
    }
}

#pragma GCC diagnostic pop

}
