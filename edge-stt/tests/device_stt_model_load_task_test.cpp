/*
 * Runs the model load task with replaceable services and checks which provider it ends on, the
 * note it returns and what it logs. A CUDA request goes through a memory check with nvidia-smi,
 * then the probe, then the load. Too little memory or a failed probe selects the CPU, and a GPU
 * load that fails is followed by a second load on the CPU. The fixture feeds prepared answers into
 * these steps and records the calls. Its probe state is shared by the calls within a test, which
 * is how an earlier success is remembered.
 */
#include "edge-stt/device/stt_model_load_task.h"

#include "recognizer_log_capture.h"
#include "speech_stand_in_models.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The task's decisions are checked with a recording loader (which provider and threads it was
// asked for, and what it answers), fake nvidia-smi scripts on the search path, and a probe seam
// where a real probe cannot succeed on this machine. One case runs the real load and one the real
// probe.

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;

fs::path const data = ZARN_TEST_DATA_DIR;

// GoogleTest creates a new fixture for each test, so counters, prepared failures and the probe
// state start fresh. Within a test they carry over from one call of the task to the next, and
// tests that need a clean count reset them by hand.
class DeviceSttModelLoadTask : public ::testing::Test {
protected:
    OnnxRuntimeSetup onnx_;
    CudaProbeState probe_state_;
    test::LogCapture log_;
    zarn::test::TempFolder bin_ { "zarn-fake-nvidia-smi" };
    zarn::test::TempFolder model_ { "zarn-model" };

    unsigned processors_ = 8;
    int probe_calls_ = 0;
    // An empty initialiser means success here, so the probe passes unless a test assigns an error.
    std::expected<void, std::string> probe_outcome_ {};
    // Loads answered per provider; a provider missing here loads.
    std::map<ComputeProvider, std::string> load_failures_;
    // The settings of each load attempt in order, failed attempts included.
    std::vector<ComputeSettings> loads_;

    // Gives the memory check a model to measure. At 100 bytes it fits in whatever the scripts
    // report; tests about memory enlarge this file.
    void SetUp() override { zarn::test::write_file(model_ / "encoder.int8.onnx", std::string(100, 'e')); }

    // The script adds a line to `runs` before it executes `body`, so a run is recorded even when
    // the body exits with a failure, and the number of lines is the number of runs.
    void install_nvidia_smi(std::string const& body)
    {
        auto const script = bin_ / "nvidia-smi";
        zarn::test::write_file(script, "#!/bin/sh\necho ran >> '" + (bin_ / "runs").string() + "'\n" + body);
        fs::permissions(script, fs::perms::owner_all);
    }

    bool nvidia_smi_ran() const { return fs::exists(bin_ / "runs"); }

    SttModelLoadRequest request(ProviderPreference preference) const
    {
        SttModelLoadRequest request;
        request.recognizer_files.encoder = model_ / "encoder.int8.onnx";
        request.provider_preference = preference;
        return request;
    }

    // Connects the fixture to the task. A seam that is switched off keeps the default of its
    // member, which is the real probe or the real load. The functions capture `this`, so the
    // services must not outlive the fixture, but values changed between two calls take effect
    // without further wiring.
    SttModelLoadServices services(bool with_probe_seam = true, bool with_load_seam = true)
    {
        SttModelLoadServices services { .onnx = onnx_, .cuda_probe = probe_state_ };
        services.nvidia_smi.search_path = bin_.path().string();
        services.processor_count = [this] { return processors_; };
        if (with_probe_seam)
            services.run_probe = [this] {
                ++probe_calls_;
                return probe_outcome_;
            };
        if (with_load_seam)
            services.load = [this](SttModelLoadRequest const&,
                                ComputeSettings const& settings) -> std::expected<LoadedSpeechModels, std::string> {
                // Recorded before the failure is looked up, otherwise a failed GPU attempt would
                // not be counted.
                loads_.push_back(settings);
                if (auto failure = load_failures_.find(settings.provider); failure != load_failures_.end())
                    return std::unexpected(failure->second);
                // Only `compute` is filled in, enough for tests that look at the decision and not
                // at the models.
                LoadedSpeechModels models;
                models.compute = settings;
                return models;
            };
        services.logger = log_.lookup();
        return services;
    }
};

// The processor count is used as it is up to a limit of 8. A count of 0, which the standard
// library reports when it cannot tell, gives 4.
TEST(DeviceModelThreads, FromTheProcessorCount)
{
    struct Case {
        unsigned processors;
        std::int32_t threads;
    };
    for (auto const& c : { Case { 0, 4 }, Case { 1, 1 }, Case { 2, 2 }, Case { 8, 8 }, Case { 16, 8 } }) {
        SCOPED_TRACE(c.processors);
        EXPECT_EQ(model_thread_count(c.processors), c.threads);
    }
}

TEST_F(DeviceSttModelLoadTask, CpuOrNoPreferenceRunsNoCheck)
{
    install_nvidia_smi("echo 100000\n");
    // The cast value 7 checks that a preference the task does not recognise ends on the CPU like
    // the other two, without an error.
    for (auto preference : { ProviderPreference::Cpu, ProviderPreference::None, static_cast<ProviderPreference>(7) }) {
        SCOPED_TRACE(static_cast<int>(preference));
        auto result = stt_model_load_task(request(preference), services());
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->provider, ComputeProvider::Cpu);
        EXPECT_EQ(result->note, std::nullopt);
        EXPECT_EQ(compute_label(result->note, result->provider), "CPU");
    }
    // The script would have reported plenty of memory, so the results alone could not show that it
    // ran; the absent `runs` file does.
    EXPECT_FALSE(nvidia_smi_ran());
    EXPECT_EQ(probe_calls_, 0);
    ASSERT_EQ(loads_.size(), 3u);
    EXPECT_EQ(
        loads_[0], (ComputeSettings { .language = std::nullopt, .threads = 8, .provider = ComputeProvider::Cpu }));
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(DeviceSttModelLoadTask, ThreadsFollowTheProcessorCount)
{
    // 16 processors reach the limit of 8 threads, while 2 stay 2. The count is asked for anew in
    // each call.
    for (unsigned processors : { 16u, 2u }) {
        processors_ = processors;
        ASSERT_TRUE(stt_model_load_task(request(ProviderPreference::Cpu), services()).has_value());
    }
    ASSERT_EQ(loads_.size(), 2u);
    EXPECT_EQ(loads_[0].threads, 8);
    EXPECT_EQ(loads_[1].threads, 2);
}

TEST_F(DeviceSttModelLoadTask, TooLittleGpuMemoryChoosesTheCpuWithoutProbing)
{
    // 2 GiB of model (a sparse file) needs 4 GiB; the GPU has 3000 MiB.
    fs::resize_file(model_ / "encoder.int8.onnx", 2ull << 30);
    install_nvidia_smi("echo 3000\n");
    auto result = stt_model_load_task(request(ProviderPreference::Cuda), services());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->provider, ComputeProvider::Cpu);
    // The model needs twice its size on disk, and 3000 / 1024 is shown as 2.9. The shortage is no
    // error: the task succeeds and the note carries the reason.
    EXPECT_EQ(result->note, "CUDA unavailable: 2.9 GiB free on the GPU, the model needs 4.0 GiB");
    EXPECT_EQ(probe_calls_, 0);
    ASSERT_EQ(loads_.size(), 1u);
    EXPECT_EQ(loads_[0].provider, ComputeProvider::Cpu);
}

TEST_F(DeviceSttModelLoadTask, EnoughMemoryOrNoAnswerLeavesItToTheProbe)
{
    // Enough memory, an answer with two numbers and a failing tool. The last two count as no
    // answer, so although 3000 MiB would be too little for this model, the probe still has to be
    // asked.
    for (std::string const& body :
        { std::string("echo 100000\n"), std::string("printf '3000\\n3000\\n'\n"), std::string("exit 6\n") }) {
        SCOPED_TRACE(body);
        fs::resize_file(model_ / "encoder.int8.onnx", 2ull << 30);
        install_nvidia_smi(body);
        // The fixture lives through the whole loop, so the count starts again for each script.
        probe_calls_ = 0;
        // Failing in each pass also keeps the probe state from remembering a success, which would
        // make the later passes skip the probe. The note has the shortened text, cut before " ;
        // GPU=0".
        probe_outcome_ = std::unexpected(std::string("CUDA failure 999: unknown error ; GPU=0"));
        auto result = stt_model_load_task(request(ProviderPreference::Cuda), services());
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(probe_calls_, 1);
        EXPECT_EQ(result->note, "CUDA unavailable: CUDA failure 999: unknown error");
    }
    // Without the tool at all, the probe decides too.
    fs::remove(bin_ / "nvidia-smi");
    probe_calls_ = 0;
    // Success comes last for the same reason: after it, this probe state would not lead to another
    // probe.
    probe_outcome_ = {};
    auto result = stt_model_load_task(request(ProviderPreference::Cuda), services());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(probe_calls_, 1);
    EXPECT_EQ(result->provider, ComputeProvider::Cuda);
    EXPECT_EQ(result->note, std::nullopt);
}

// Free memory can change between two loads, so it is asked for each time, while a working CUDA
// set-up is taken as settled once the probe has succeeded.
TEST_F(DeviceSttModelLoadTask, ASuccessfulProbeIsNotRepeatedButTheMemoryCheckIs)
{
    install_nvidia_smi("echo 100000\n");
    for (int preparation = 0; preparation < 2; ++preparation) {
        auto result = stt_model_load_task(request(ProviderPreference::Cuda), services());
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->provider, ComputeProvider::Cuda);
        EXPECT_EQ(compute_label(result->note, result->provider), "GPU (CUDA)");
    }
    EXPECT_EQ(probe_calls_, 1);
    EXPECT_TRUE(probe_state_.has_succeeded());
    // Two lines mean two runs of the tool, one for each load.
    EXPECT_EQ(zarn::test::read_file(bin_ / "runs"), "ran\nran\n");
}

// The log keeps the full text for diagnosis, while the note shows users the part from the
// library's name on. A failure is not remembered, so CUDA is tried again on the next load.
TEST_F(DeviceSttModelLoadTask, AFailedProbeIsLoggedInFullAndRepeatedNextTime)
{
    std::string const failure = "Failed to create provider with error: /opt/cuda/lib64/libcudnn.so: cannot open "
                                "shared object file";
    probe_outcome_ = std::unexpected(failure);
    for (int preparation = 0; preparation < 2; ++preparation) {
        auto result = stt_model_load_task(request(ProviderPreference::Cuda), services());
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->provider, ComputeProvider::Cpu);
        EXPECT_EQ(result->note, "CUDA unavailable: libcudnn.so: cannot open shared object file");
    }
    EXPECT_EQ(probe_calls_, 2);
    EXPECT_FALSE(probe_state_.has_succeeded());
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> { "WARN zarn_edge_stt::device: transcribe: CUDA probe failed: " + failure,
            "WARN zarn_edge_stt::device: transcribe: CUDA probe failed: " + failure }));
}

TEST_F(DeviceSttModelLoadTask, TheRealProbeFailsHereAndTheCpuTakesOver)
{
    auto result = stt_model_load_task(request(ProviderPreference::Cuda), services(/*with_probe_seam=*/false));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->provider, ComputeProvider::Cpu);
    // The probe is run again to get the text to compare with, since the runtime's wording is not
    // fixed here. This relies on both runs failing with the same text.
    auto const failure = run_cuda_probe(onnx_);
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(result->note, "CUDA unavailable: " + shorten_probe_failure(failure.error()));
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> { "WARN zarn_edge_stt::device: transcribe: CUDA probe failed: " + failure.error() }));
}

TEST_F(DeviceSttModelLoadTask, AFailedGpuLoadIsRetriedOnTheCpu)
{
    // Just this provider is made to fail, so the second attempt on the CPU succeeds.
    load_failures_[ComputeProvider::CoreMl] = "model not supported by CoreML";
    auto result = stt_model_load_task(request(ProviderPreference::CoreMl), services());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->provider, ComputeProvider::Cpu);
    EXPECT_EQ(result->note, "CoreML load failed: model not supported by CoreML");
    EXPECT_EQ(compute_label(result->note, result->provider), "CPU — CoreML load failed: model not supported by CoreML");
    ASSERT_EQ(loads_.size(), 2u);
    EXPECT_EQ(loads_[0].provider, ComputeProvider::CoreMl);
    // The retry changes the provider and keeps the thread count.
    EXPECT_EQ(
        loads_[1], (ComputeSettings { .language = std::nullopt, .threads = 8, .provider = ComputeProvider::Cpu }));
    // The two texts name the provider differently: "CoreMl" in the log, "CoreML" in the note. The
    // same holds for "Cuda" and "GPU (CUDA)" below.
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> { "WARN zarn_edge_stt::runtime: transcribe: CoreMl provider load failed (model not "
                                    "supported by CoreML) — retrying on CPU" }));

    // The recorded loads are cleared and the map is replaced as a whole, so CoreML would load
    // again. The log is not cleared, which is why the last record is read below.
    loads_.clear();
    load_failures_ = { { ComputeProvider::Cuda, "out of memory" } };
    // No nvidia-smi script is installed and the probe succeeds by default, so the request gets as
    // far as the CUDA load.
    auto cuda = stt_model_load_task(request(ProviderPreference::Cuda), services());
    ASSERT_TRUE(cuda.has_value()) << cuda.error();
    EXPECT_EQ(cuda->note, "GPU (CUDA) load failed: out of memory");
    EXPECT_EQ(log_.records().back(),
        "WARN zarn_edge_stt::runtime: transcribe: Cuda provider load failed (out of memory) — retrying on CPU");
}

TEST_F(DeviceSttModelLoadTask, OnlyTheLoadsFailTheTask)
{
    // With both providers failing, the caller gets the error of the last attempt, the one on the
    // CPU; the GPU's "out of memory" is not part of it.
    load_failures_ = { { ComputeProvider::Cuda, "out of memory" }, { ComputeProvider::Cpu, "bad model" } };
    auto retried = stt_model_load_task(request(ProviderPreference::Cuda), services());
    ASSERT_FALSE(retried.has_value());
    EXPECT_EQ(retried.error(), "bad model");
    EXPECT_EQ(loads_.size(), 2u);

    loads_.clear();
    auto cpu = stt_model_load_task(request(ProviderPreference::Cpu), services());
    ASSERT_FALSE(cpu.has_value());
    EXPECT_EQ(cpu.error(), "bad model");
    EXPECT_EQ(loads_.size(), 1u) << "a CPU load is not retried";
}

TEST_F(DeviceSttModelLoadTask, LoadsTheRealModelsWithTheChosenSettings)
{
    // Starts from the usual request and replaces the dummy encoder with loadable model files,
    // because the real loader is used here.
    auto req = request(ProviderPreference::None);
    req.recognizer_files = test::parakeet_stand_in_files();
    req.vad_model_path = data / "bindings" / "energy_vad.onnx";
    req.jobs_folder = std::make_shared<fs::path const>("/data/transcribe");
    // Below the limit of 8, so the same number must arrive as the thread count.
    processors_ = 3;
    auto result = stt_model_load_task(req, services(true, /*with_load_seam=*/false));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->models.compute,
        (ComputeSettings { .language = std::nullopt, .threads = 3, .provider = ComputeProvider::Cpu }));
    // The request sets no language, so the settings hold none and the loaded models report "auto".
    EXPECT_EQ(result->models.language, "auto");
    // Comparing shared pointers compares addresses, so the models must hold the very object from
    // the request and not an equal path.
    EXPECT_EQ(result->models.jobs_folder, req.jobs_folder);
    // A handle shows that a recognizer was really created, which the recording loader would not
    // do.
    EXPECT_NE(result->models.recognizer.handle, nullptr);
    EXPECT_EQ(result->models.diarizers, nullptr);
}

}
