/*
 * Runs run_stt_runtime as a whole against a recording host and checks its status calls, cloud
 * messages, logs and job records. Jobs enter as folders on disk, which the runtime picks up on its
 * ticks, while the control channel carries the id of the model to use. A test calls `start`, waits
 * on the host for the messages it expects and ends with `stop`, which closes the channel and joins
 * the task. The services point back into the fixture, so the runtime has to be stopped before the
 * fixture goes away.
 */
#include "edge-stt/runtime/speech_runtime.h"

#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/time/clock_system.h"
#include "edge-stt/realtime/pcm_wav.h"
#include "recognizer_log_capture.h"
#include "runtime_recording_host.h"
#include "speech_stand_in_models.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The runtime over stand-in models installed in a private data folder, loaded for real on the CPU.

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;
namespace async = zarn::common::async;

class RuntimeSpeechRuntime : public ::testing::Test {
protected:
    async::Runtime runtime_ { async::RuntimeOptions {
        .worker_threads = 2, .blocking_threads = 3, .on_escaped_exception = {} } };
    zarn::test::TempFolder data_ { "zarn-runtime" };
    OnnxRuntimeSetup onnx_;
    CudaProbeState probe_;
    test::LogCapture log_;
    std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
    std::shared_ptr<SpeechRuntimeServices> services_;

    void SetUp() override { install(false, false); }

    void install(bool nemotron, bool pyannote)
    {
        auto catalog = std::make_shared<SpeechModelCatalog const>(
            test::install_stand_in_models(data_.path(), nemotron, pyannote));
        services_ = std::make_shared<SpeechRuntimeServices>(SpeechRuntimeServices {
            .executor = runtime_.executor(),
            .blocking_executor = runtime_.blocking_executor(),
            .catalog = catalog,
            .clock = std::make_shared<zarn::common::SystemClock>(),
            .load_models =
                [this](SttModelLoadRequest const& request) {
                    return stt_model_load_task(request, SttModelLoadServices { .onnx = onnx_, .cuda_probe = probe_ });
                },
            .logger = log_.lookup(),
        });
    }

    std::string add_job(std::string const& id, bool diarize = false, JobStatus status = JobStatus::Pending)
    {
        auto const root = data_ / "transcribe";
        fs::create_directories(root / id);
        std::string pcm;
        // 32000 samples at 16000 Hz make 2 s of a sine tone, whose peak of 8000 fits in 16 bits.
        for (int i = 0; i < 32000; ++i) {
            auto const v = static_cast<std::int16_t>(8000.0 * std::sin(0.05 * i));
            // Low byte first, as WAV stores 16-bit samples: 1000, or 0x03e8, is appended as e8 and
            // then 03.
            pcm += static_cast<char>(v & 0xff);
            pcm += static_cast<char>((v >> 8) & 0xff);
        }
        // The audio is written before the record, so a runtime already watching the folder does
        // not find a job whose audio is still missing.
        zarn::test::write_file(root / id / "audio.wav", pcm16_wav(pcm, 16000));
        Job job;
        job.id = id;
        job.status = status;
        job.audio_file = "audio.wav";
        job.params.diarize = diarize;
        job.ws_request_id = "req-" + id;
        EXPECT_TRUE(write_job_json(root, job).has_value());
        return id;
    }

    struct Running {
        async::ChannelSender<std::string> control;
        async::JoinHandle<void> task;
    };

    Running start(std::string model, SpeechRuntimeTimings timings = { .tick = std::chrono::milliseconds(20) })
    {
        auto [sender, receiver] = async::make_channel<std::string>();
        auto task = async::spawn(runtime_.executor(),
            run_stt_runtime(data_.path(), ProviderPreference::Cpu, host_, std::move(model), std::move(receiver),
                services_, timings));
        return Running { std::move(sender), std::move(task) };
    }

    // Closing the control channel is what ends the runtime, so it has to come before the join. The
    // inner scope is there to destroy the sender moved out of `running`.
    static void stop(Running running)
    {
        {
            auto closing = std::move(running.control);
        }
        EXPECT_TRUE(running.task.blocking_join().has_value());
    }

    std::size_t count(std::string const& prefix)
    {
        std::size_t n = 0;
        for (auto const& call : host_->calls())
            n += call.starts_with(prefix) ? 1 : 0;
        return n;
    }
};

TEST_F(RuntimeSpeechRuntime, PreparesTheModelAndRunsPendingJobsOnce)
{
    add_job("a");
    add_job("done", false, JobStatus::Completed);
    auto running = start("parakeet-test");
    // The prefix reaches as far as "done":true, so progress messages, which carry "done":false, do
    // not satisfy it.
    ASSERT_TRUE(host_->wait_for(R"(cloud: {"action":"transcription_result","request_id":"req-a","done":true)"));
    // A job made while the runtime runs is queued at a later tick.
    add_job("b");
    ASSERT_TRUE(host_->wait_for(R"(cloud: {"action":"transcription_result","request_id":"req-b","done":true)"));
    // The same id again changes nothing.
    (void)running.control.send("parakeet-test");
    // About ten ticks of 20 ms, time for an unwanted reload or a second run of a job to show up in
    // the counts below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop(std::move(running));

    auto const calls = host_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "status: ⟳ warming (parakeet-test)");
    EXPECT_EQ(calls[1], "status: ✓ loaded (parakeet-test, CPU)");
    EXPECT_EQ(count("status: "), 2u);
    EXPECT_EQ(count(R"(cloud: {"action":"transcription_result","request_id":"req-a","done":true)"), 1u);
    EXPECT_EQ(count(R"(cloud: {"action":"transcription_result","request_id":"req-done")"), 0u);
    auto job = read_job_json(data_ / "transcribe", "a");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status, JobStatus::Completed);
    EXPECT_EQ(job->transcript_text, "zarn edge");
}

TEST_F(RuntimeSpeechRuntime, AModelThatIsNotInstalledLeavesTheRuntimeOffUntilAnotherId)
{
    add_job("waiting");
    auto running = start("canary-180m-flash");
    ASSERT_TRUE(host_->wait_for("status: "));
    // Around seven ticks in which the pending job could be picked up. The comparison after it
    // covers the whole list, so a start call would fail it as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(host_->calls(), (std::vector<std::string> { "status: " }));
    auto job = read_job_json(data_ / "transcribe", "waiting");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status, JobStatus::Pending);
    EXPECT_EQ(log_.records().front(),
        "INFO zarn_edge_stt::runtime: transcribe: model 'canary-180m-flash' not downloaded — STT off (`zarn-edge model "
        "download canary-180m-flash`)");

    (void)running.control.send("parakeet-test");
    // The job left pending is run once the new model is loaded, without a restart of the runtime.
    ASSERT_TRUE(host_->wait_for(R"(cloud: {"action":"transcription_result","request_id":"req-waiting","done":true)"));
    stop(std::move(running));
}

TEST_F(RuntimeSpeechRuntime, NewlyInstalledDiarizationModelsArePreparedAtTheNextTick)
{
    auto running = start("parakeet-test");
    ASSERT_TRUE(host_->wait_for("status: ✓ loaded"));
    // The pyannote pair arrives as a download would.
    (void)test::install_stand_in_models(data_.path(), false, true);
    // Asks for two matches because the first load is already in the list. The models were added
    // without calling `install`, so services_ is unchanged and the runtime has to notice the new
    // files itself.
    ASSERT_TRUE(host_->wait_for("status: ✓ loaded", 2));
    add_job("speakers", true);
    ASSERT_TRUE(host_->wait_for(R"(cloud: {"action":"transcription_result","request_id":"req-speakers","done":true)"));
    stop(std::move(running));
    auto const records = log_.records();
    EXPECT_NE(std::find(records.begin(), records.end(),
                  "INFO zarn_edge_stt::runtime: transcribe: diarization models changed (pyannote) — re-warming "
                  "'parakeet-test'"),
        records.end());
    EXPECT_NE(
        std::find(records.begin(), records.end(), "INFO zarn_edge_stt::pipeline: transcribe: diarizing with pyannote"),
        records.end());
}

TEST_F(RuntimeSpeechRuntime, AQuickStopAndStartNeverRunsAJobTwice)
{
    for (int i = 0; i < 6; ++i)
        add_job("j" + std::to_string(i));
    auto first = start("parakeet-test");
    // Makes the stop come after a job has begun, not before any work is done.
    ASSERT_TRUE(host_->wait_for("start"));
    stop(std::move(first));
    // The first runtime has been joined, so the two do not overlap. Both report to the same host_,
    // and the counts at the end add up both runs: six start calls for six jobs mean that none was
    // begun again.
    auto second = start("parakeet-test");
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(host_->wait_for(
            R"(cloud: {"action":"transcription_result","request_id":"req-j)" + std::to_string(i) + R"(","done":true)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop(std::move(second));
    EXPECT_EQ(count("start"), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(count(R"(cloud: {"action":"transcription_result","request_id":"req-j)" + std::to_string(i)
                      + R"(","done":true)"),
            1u);
}

}
