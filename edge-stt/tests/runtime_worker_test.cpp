/*
 * Runs run_transcription_worker over job folders in a temporary directory and checks the events it
 * sends, the job.json files it leaves, the builder calls and the log lines. A test writes folders
 * with add_job, may name a language whose build fails or claim a job, then calls run, which queues
 * the ids, closes the queue, joins the worker and drains its events; outcomes turns those into
 * comparable lines. The default engine echoes the language of the recognizer it was made from, so
 * a job's text shows which recognizer served it. Folders, builder log and claims belong to the
 * fixture and carry over when one test calls run twice.
 */
#include "edge-stt/runtime/transcription_worker.h"

#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/time/clock_manual.h"
#include "edge-stt/realtime/pcm_wav.h"
#include "recognizer_log_capture.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// The worker with a scripted engine and recognizer builder: which language each job runs with,
// what a failing build does, and what reaches the job event queue.

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;
namespace async = zarn::common::async;

// Its text is the recognizer's language, so an expected line such as "c: fr" proves which
// recognizer ran job c. The samples are ignored and no call returns an error, which leaves
// failures to the builder, the record checks or ThrowingEngine.
class EchoLanguageEngine final : public RecognitionEngine {
public:
    explicit EchoLanguageEngine(std::string language)
        : language_(std::move(language))
    {
    }
    std::expected<RecognitionResult, std::string> recognize(std::span<float const>) override
    {
        return RecognitionResult { language_, {}, {}, {} };
    }

private:
    std::string language_;
};

class RuntimeWorker : public ::testing::Test {
protected:
    async::Runtime runtime_ { async::RuntimeOptions {
        .worker_threads = 2, .blocking_threads = 2, .on_escaped_exception = {} } };
    zarn::test::TempFolder temp_ { "zarn-worker" };
    // One level below temp_, so a record id of "../escaped" would resolve to a path inside temp_
    // where a test can look for it. It is computed from temp_ and must stay declared after it.
    fs::path root_ = temp_ / "transcribe";
    test::LogCapture log_;
    std::mutex mutex_;
    // Gets one entry for each builder call, failed ones included. Tests read it without the lock
    // because run has joined the worker by then.
    std::vector<std::string> builds_; // guarded by mutex_
    // Set before run. While it is empty, a build that names a language succeeds.
    std::optional<std::string> failing_language_;
    // Handed to the worker, so a test can claim an id beforehand to play a second worker and see
    // afterwards which claims were given back.
    std::shared_ptr<ClaimedJobs> claims_ = std::make_shared<ClaimedJobs>();

    // A pending job in the folder `id`, whose record names `record_id` (the folder when none).
    void add_job(std::string const& id, std::optional<std::string> language,
        std::optional<std::string> const& record_id = std::nullopt)
    {
        Job job;
        job.id = record_id.value_or(id);
        job.audio_file = "audio.wav";
        job.params.language = std::move(language);
        fs::create_directories(root_ / id);
        // 3200 zero bytes are 1600 samples of 16 bits, 0.1 s of silence at 16000 Hz.
        zarn::test::write_file(root_ / id / "audio.wav", pcm16_wav(std::string(3200, '\0'), 16000));
        // The record is encoded and written here by folder name, so a differing record_id changes
        // its content but not its place.
        zarn::test::write_file(root_ / id / "job.json", encode_job_json(job));
    }

    // Runs the worker over `ids` with a recognizer of `kind` forcing `language`; returns the events.
    std::vector<JobEvent> run(RecognizerKind kind, std::string language, std::vector<std::string> const& ids,
        RecognitionEngineFactory make_engine = {})
    {
        if (!make_engine)
            make_engine = [](Recognizer recognizer) -> std::unique_ptr<RecognitionEngine> {
                return std::make_unique<EchoLanguageEngine>(recognizer.language);
            };
        auto [jobs_in, jobs_out] = async::make_channel<std::string>();
        auto [events_in, events_out] = async::make_channel<JobEvent>();
        // `language` is both what the starting recognizer forces and the fallback for jobs whose
        // record has no language.
        WorkerModels models {
            .jobs_root = std::make_shared<fs::path const>(root_),
            .recognizer = Recognizer { language, nullptr, kind },
            .language = language,
            .events = std::move(events_in),
        };
        WorkerServices services {
            .blocking_executor = runtime_.blocking_executor(),
            .clock = std::make_shared<zarn::common::ManualClock>(),
            .claims = claims_,
            .logger = log_.lookup(),
            .build_recognizer
            = [this](RecognizerFiles const&, ComputeSettings const& compute) -> std::expected<Recognizer, std::string> {
                std::lock_guard lock(mutex_);
                // Recorded before the check below, so a refused language still counts as an
                // attempt.
                builds_.push_back(compute.language.value_or("?"));
                if (compute.language == failing_language_)
                    return std::unexpected(std::string("sherpa-onnx failed to create the recognizer"));
                return Recognizer { *compute.language, nullptr, RecognizerKind::Canary };
            },
            .make_engine = std::move(make_engine),
        };
        for (auto const& id : ids)
            (void)jobs_in.send(id);
        {
            // The sender dies at the end of this scope, which closes the channel. The worker can
            // then finish after the queued ids; with the sender still alive, the join below would
            // wait for further jobs.
            auto closing = std::move(jobs_in);
        }
        auto task = async::spawn(
            runtime_.executor(), run_transcription_worker(std::move(models), std::move(jobs_out), services));
        EXPECT_TRUE(task.blocking_join().has_value());
        std::vector<JobEvent> events;
        // The worker is done, so an empty receive means that no more events will come and the loop
        // need not wait.
        while (auto event = events_out.try_receive())
            events.push_back(std::move(*event));
        return events;
    }

    // "id: text" for completed jobs, "id! error" for failed ones.
    static std::vector<std::string> outcomes(std::vector<JobEvent> const& events)
    {
        std::vector<std::string> out;
        for (auto const& event : events) {
            // Events with neither a result nor a Failed kind add no line, so tests compare final
            // outcomes and ignore the rest.
            if (event.result)
                out.push_back(event.job_id + ": " + event.result->text);
            if (auto const* failed = std::get_if<JobEvent::Failed>(&event.kind))
                out.push_back(event.job_id + "! " + failed->error);
        }
        return out;
    }
};

TEST_F(RuntimeWorker, TheRecognizerIsRebuiltOnlyWhenTheLanguageChangesAndAFailedBuildFailsOneJob)
{
    add_job("a", "de");
    add_job("b", "de");
    add_job("c", std::nullopt);
    add_job("d", "es");
    add_job("e", std::nullopt);
    failing_language_ = "es";
    auto const events = run(RecognizerKind::Canary, "fr", { "a", "b", "c", "d", "e" });
    EXPECT_EQ(outcomes(events),
        (std::vector<std::string> {
            "a: de", "b: de", "c: fr", "d! sherpa-onnx failed to create the recognizer", "e: fr" }));
    // a builds "de" and b reuses it; c has no language and goes back to "fr"; d tries "es" and
    // fails. The failure leaves the "fr" recognizer in place, so e needs no fourth build.
    EXPECT_EQ(builds_, (std::vector<std::string> { "de", "fr", "es" }));
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> { "INFO zarn_edge_stt::worker: transcribe: recognizer now forces 'de'",
            "INFO zarn_edge_stt::worker: transcribe: recognizer now forces 'fr'" }));
    auto failed = read_job_json(root_, "d");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, JobStatus::Failed);
}

TEST_F(RuntimeWorker, StreamingAndTransducerModelsBuildNothing)
{
    add_job("n", std::nullopt);
    // The record asks for "en", yet the text below is "auto": for this kind the job's language
    // does not reach the recognizer.
    add_job("p", "en");
    EXPECT_EQ(
        outcomes(run(RecognizerKind::NemotronStreaming, "auto", { "n" })), (std::vector<std::string> { "n: auto" }));
    EXPECT_EQ(
        outcomes(run(RecognizerKind::ParakeetTransducer, "auto", { "p" })), (std::vector<std::string> { "p: auto" }));
    EXPECT_TRUE(builds_.empty());
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(RuntimeWorker, UnreadableRecordsBadLanguagesAndClaimedJobs)
{
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // end after "e".
    add_job("nul", std::string("e\0n", 3));
    add_job("space", "en US");
    add_job("long", "abcdefghijklmnopq");
    add_job("claimed", "de");
    ASSERT_TRUE(claims_->try_claim("claimed"));
    // A chunk end beyond the float range: run, it would be written back as null and never read again.
    add_job("huge", std::nullopt);
    auto const huge_record = R"({"id":"huge","status":"pending","params":{},"audio_file":"audio.wav",)"
                             R"("created_at":1,"updated_at":1,"chunks":[{"index":0,"start_s":0,"end_s":1e39}]})";
    zarn::test::write_file(root_ / "huge" / "job.json", huge_record);
    auto const events = run(RecognizerKind::Canary, "fr", { "missing", "nul", "space", "long", "claimed", "huge" });
    EXPECT_EQ(outcomes(events),
        (std::vector<std::string> {
            "missing! read " + (root_ / "missing" / "job.json").string() + ": No such file or directory",
            "nul! invalid language tag in job.json (3 bytes)",
            "space! invalid language tag in job.json (5 bytes)",
            "long! invalid language tag in job.json (17 bytes)",
            "huge! decode " + (root_ / "huge" / "job.json").string()
                + ": invalid value: floating point `1e+39`, expected f32",
        }));
    // Reporting the failure must not create a folder for an id that has none.
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    EXPECT_EQ(zarn::test::read_file(root_ / "huge" / "job.json"), huge_record);
    // Bad tags and unreadable records are refused before the builder is asked for anything.
    EXPECT_TRUE(builds_.empty());
    // The claim is the other worker's: still held, the job untouched.
    EXPECT_TRUE(claims_->is_claimed("claimed"));
    EXPECT_FALSE(claims_->is_claimed("nul"));
    auto untouched = read_job_json(root_, "claimed");
    ASSERT_TRUE(untouched.has_value());
    EXPECT_EQ(untouched->status, JobStatus::Pending);
}

TEST_F(RuntimeWorker, ARecordNamingAnotherJobFailsInItsOwnFolderAndNothingIsWrittenElsewhere)
{
    // A finished job that one of the records names.
    add_job("other", std::nullopt);
    auto other = read_job_json(root_, "other");
    ASSERT_TRUE(other.has_value());
    other->status = JobStatus::Completed;
    other->transcript_text = "kept";
    ASSERT_TRUE(write_job_json(root_, *other).has_value());
    auto const other_before = zarn::test::read_file(root_ / "other" / "job.json");

    struct Case {
        std::string folder;
        std::string record_id;
    };
    // Joined to root_, the first id climbs to temp_/escaped, and the second, being absolute,
    // replaces root_ altogether and gives temp_/outside. The third stays inside root_ but hits a
    // finished job.
    Case const cases[] = {
        { "victim", "../escaped" },
        { "absolute", (temp_ / "outside").string() },
        { "named", "other" },
    };
    std::vector<std::string> ids;
    std::vector<std::string> expected;
    for (auto const& c : cases) {
        add_job(c.folder, std::nullopt, c.record_id);
        ids.push_back(c.folder);
        expected.push_back(c.folder + "! " + std::string(job_id_mismatch_error));
    }
    EXPECT_EQ(outcomes(run(RecognizerKind::Canary, "fr", ids)), expected);

    EXPECT_FALSE(fs::exists(temp_ / "escaped"));
    EXPECT_FALSE(fs::exists(temp_ / "outside"));
    EXPECT_EQ(zarn::test::read_file(root_ / "other" / "job.json"), other_before);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        auto failed = read_job_json(root_, c.folder);
        ASSERT_TRUE(failed.has_value()) << failed.error();
        // The failed record now carries the folder's name as its id, so the foreign id is gone
        // from disk.
        EXPECT_EQ(failed->id, c.folder);
        EXPECT_EQ(failed->status, JobStatus::Failed);
        EXPECT_EQ(failed->error, std::string(job_id_mismatch_error));
    }
    // Failed is final: queued again, the jobs are neither run nor reported again.
    EXPECT_TRUE(run(RecognizerKind::Canary, "fr", ids).empty());
    EXPECT_TRUE(builds_.empty());
}

}

namespace {

using namespace zarn::stt;

// Throws instead of returning an error value, to reach the worker's handling of exceptions.
class ThrowingEngine final : public RecognitionEngine {
public:
    std::expected<RecognitionResult, std::string> recognize(std::span<float const>) override
    {
        throw std::runtime_error("engine blew up");
    }
};

TEST_F(RuntimeWorker, ACrashOfTheRunFailsTheJobAndTheWorkerGoesOn)
{
    add_job("crash", std::nullopt);
    add_job("next", std::nullopt);
    // Counts factory calls: the first job gets the throwing engine, the second a fresh echo
    // engine. Atomic because the factory may be called on a runtime thread; captured by reference,
    // which holds because run joins the worker before it returns.
    std::atomic<int> engines { 0 };
    auto const events = run(RecognizerKind::ParakeetTransducer, "auto", { "crash", "next" },
        [&engines](Recognizer recognizer) -> std::unique_ptr<RecognitionEngine> {
            if (engines++ == 0)
                return std::make_unique<ThrowingEngine>();
            return std::make_unique<EchoLanguageEngine>(recognizer.language);
        });
    EXPECT_EQ(outcomes(events),
        (std::vector<std::string> { "crash! transcription pipeline panicked: engine blew up", "next: auto" }));
    auto crashed = read_job_json(root_, "crash");
    ASSERT_TRUE(crashed.has_value());
    EXPECT_EQ(crashed->status, JobStatus::Failed);
    EXPECT_EQ(crashed->error, "transcription pipeline panicked: engine blew up");
    EXPECT_FALSE(claims_->is_claimed("crash"));
}

}
