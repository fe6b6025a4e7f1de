/*
 * Checks how the speech models of a worker are loaded together and which failures stop the load.
 * The recognizer and the voice detector are required, so a failure of either is returned as an
 * error. The diarization backends are optional: each failure is logged, and the load succeeds with
 * whatever is left. The fixture's load helper fills in working defaults, so a test names just the
 * part it changes. The last two tests check plain configuration values and labels without loading
 * a model.
 */
#include "edge-stt/recognizer/loaded_speech_models.h"

#include "recognizer_log_capture.h"
#include "speech_stand_in_models.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// Loads through the real libraries: the recognizer and diarization stand-ins of tests/data/recognizer
// and tests/data/diarize, the binding tests' stand-ins for the Silero detector and the pyannote
// models. A pyannote backend that cannot be faked into failing safely (sherpa-onnx ends the process
// on missing model metadata) is made to fail by a missing model file, which the library refuses.

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;

// The constants below are built from this path, so it must stay above them: globals of one file
// are initialized in the order of their definitions.
fs::path const data = ZARN_TEST_DATA_DIR;

RecognizerFiles parakeet_files()
{
    return test::parakeet_stand_in_files();
}

fs::path const vad_model = data / "bindings" / "energy_vad.onnx";

DiarizationModelPaths::Pyannote const pyannote_files {
    .segmentation = data / "bindings" / "energy_segmentation.onnx",
    .embedding = data / "bindings" / "modulation_embedding.onnx",
};

// Differs from the working set in the segmentation path alone, so a failure can be traced to that
// file.
DiarizationModelPaths::Pyannote const missing_pyannote_files {
    .segmentation = data / "bindings" / "no_such_segmentation.onnx",
    .embedding = data / "bindings" / "modulation_embedding.onnx",
};

fs::path const nemotron_folder = data / "diarize" / "nemotron";
fs::path const four_speaker_folder = data / "diarize" / "nemotron_four_speakers";
// The text is expected twice when both backends fail: in the backend's own warning and in the
// worker's summary.
std::string const four_speaker_error = "Nemotron export has 4 speaker slots, this build expects 8";

class RecognizerLoadedSpeechModels : public ::testing::Test {
protected:
    OnnxRuntimeSetup onnx_;
    test::LogCapture log_;
    // No folder is created for this path; the tests use it to check that the shared pointer is
    // handed on.
    std::shared_ptr<fs::path const> jobs_ = std::make_shared<fs::path const>("/data/transcribe");

    // The default of 2 threads shows up in the expected log text. A caller that passes {} for the
    // compute settings gets a plain ComputeSettings, not this default.
    std::expected<LoadedSpeechModels, std::string> load(std::optional<DiarizationModelPaths> const& diarization,
        ComputeSettings const& compute = ComputeSettings { .threads = 2 },
        RecognizerFiles const& files = parakeet_files(), fs::path const& vad = vad_model)
    {
        return load_stt_models(
            jobs_, files, compute, vad, diarization, SpeechModelLoadContext { .onnx = onnx_, .logger = log_.lookup() });
    }
};

TEST_F(RecognizerLoadedSpeechModels, WithoutDiarizationPathsThereAreNoDiarizersAndNoLogLines)
{
    ComputeSettings const compute { .language = std::nullopt, .threads = 3, .provider = ComputeProvider::Cpu };
    auto models = load(std::nullopt, compute);
    ASSERT_TRUE(models.has_value()) << models.error();
    EXPECT_EQ(models->recognizer_files, parakeet_files());
    // The missing language is resolved to the recognizer's default, while the compute settings
    // below keep it as it was asked for.
    EXPECT_EQ(models->language, "auto");
    EXPECT_EQ(models->recognizer.language, "auto");
    EXPECT_EQ(models->compute, compute);
    // Compares the pointers, so the models must hold the same path object and not a copy of it.
    EXPECT_EQ(models->jobs_folder, jobs_);
    ASSERT_NE(models->recognizer.handle, nullptr);
    EXPECT_NE(models->vad, nullptr);
    EXPECT_EQ(models->diarizers, nullptr);
    // Leaving out diarization is a choice, not a failure, so it must not produce a warning.
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(RecognizerLoadedSpeechModels, TheRecognizerAndTheDetectorFailTheLoad)
{
    auto files = parakeet_files();
    files.tokens = data / "recognizer" / "parakeet" / "no_tokens.txt";
    // The Nemotron folder is a working one, and loading it would log an INFO line. The empty log
    // below therefore shows that the load stopped at the recognizer.
    auto no_recognizer = load(DiarizationModelPaths { .nemotron_folder = nemotron_folder }, {}, files);
    ASSERT_FALSE(no_recognizer.has_value());
    EXPECT_EQ(no_recognizer.error(), "missing one or more transcription model files");
    // Nothing after the recognizer was tried.
    EXPECT_TRUE(log_.records().empty());

    fs::path const missing_vad = data / "bindings" / "no_silero_vad.onnx";
    auto no_vad = load(std::nullopt, {}, parakeet_files(), missing_vad);
    ASSERT_FALSE(no_vad.has_value());
    // Unlike the recognizer's message, this one names the path.
    EXPECT_EQ(no_vad.error(), "create Silero VAD from " + missing_vad.string());
}

TEST_F(RecognizerLoadedSpeechModels, BothBackendsLoad)
{
    auto models = load(DiarizationModelPaths { .nemotron_folder = nemotron_folder, .pyannote = pyannote_files });
    ASSERT_TRUE(models.has_value()) << models.error();
    ASSERT_NE(models->diarizers, nullptr);
    EXPECT_NE(models->diarizers->nemotron, nullptr);
    ASSERT_TRUE(models->diarizers->pyannote.has_value());
    EXPECT_EQ(models->diarizers->pyannote->diarization.sample_rate_hz(), 16000);
    // The one line is Nemotron's; pyannote logs nothing when it loads.
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> {
            "INFO zarn_edge_stt::diarize::nemotron: diarization: Nemotron 3 loaded (ONNX Runtime "
            + onnx::onnx_runtime_version() + ", 2 threads)" }));
}

// A sole backend that fails gives two warnings, one from the backend and one from the worker, and
// the load still succeeds with a null diarizers pointer.
TEST_F(RecognizerLoadedSpeechModels, OnlyPyannoteGivenAndItFails)
{
    auto models = load(DiarizationModelPaths { .pyannote = missing_pyannote_files });
    ASSERT_TRUE(models.has_value()) << models.error();
    EXPECT_EQ(models->diarizers, nullptr);
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> {
            "WARN zarn_edge_stt::diarize: diarization: pyannote failed to load (failed to load diarization models)",
            "WARN zarn_edge_stt::worker: transcribe: diarization unavailable (failed to load diarization models)",
        }));
}

// One working backend is enough for the diarizers to exist. The failed one is a null pointer, and
// the worker's "unavailable" warning is not written.
TEST_F(RecognizerLoadedSpeechModels, NemotronFailsAndPyannoteLoads)
{
    auto models = load(DiarizationModelPaths { .nemotron_folder = four_speaker_folder, .pyannote = pyannote_files });
    ASSERT_TRUE(models.has_value()) << models.error();
    ASSERT_NE(models->diarizers, nullptr);
    EXPECT_EQ(models->diarizers->nemotron, nullptr);
    EXPECT_TRUE(models->diarizers->pyannote.has_value());
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> {
            "WARN zarn_edge_stt::diarize: diarization: nemotron failed to load (" + four_speaker_error + ")" }));
}

TEST_F(RecognizerLoadedSpeechModels, BothFail)
{
    // Both paths are given and both fail in their own way: Nemotron on the number of speaker
    // slots, pyannote on the missing file.
    auto models
        = load(DiarizationModelPaths { .nemotron_folder = four_speaker_folder, .pyannote = missing_pyannote_files });
    ASSERT_TRUE(models.has_value()) << models.error();
    EXPECT_EQ(models->diarizers, nullptr);
    // Nemotron is tried first, and the worker's summary joins both errors in that order with "; ".
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> {
            "WARN zarn_edge_stt::diarize: diarization: nemotron failed to load (" + four_speaker_error + ")",
            "WARN zarn_edge_stt::diarize: diarization: pyannote failed to load (failed to load diarization models)",
            "WARN zarn_edge_stt::worker: transcribe: diarization unavailable (" + four_speaker_error
                + "; failed to load diarization models)",
        }));
}

// Nemotron raises a count of 0 to 1, as its log line shows, while pyannote's settings carry the 0
// on unchanged.
TEST_F(RecognizerLoadedSpeechModels, ZeroThreadsGiveNemotronOneAndPyannoteZero)
{
    auto models = load(DiarizationModelPaths { .nemotron_folder = nemotron_folder, .pyannote = pyannote_files },
        ComputeSettings { .threads = 0 });
    ASSERT_TRUE(models.has_value()) << models.error();
    ASSERT_NE(models->diarizers, nullptr);
    ASSERT_TRUE(models->diarizers->pyannote.has_value());
    EXPECT_EQ(models->diarizers->pyannote->settings.segmentation.num_threads, 0);
    EXPECT_EQ(models->diarizers->pyannote->settings.embedding.num_threads, 0);
    EXPECT_EQ(log_.records(),
        (std::vector<std::string> {
            "INFO zarn_edge_stt::diarize::nemotron: diarization: Nemotron 3 loaded (ONNX Runtime "
            + onnx::onnx_runtime_version() + ", 1 threads)" }));
}

// The floats can be compared exactly because both sides are the same constants and nothing is
// computed from them.
TEST(RecognizerSpeechModelConfigs, DetectorAndPyannoteRunOnTheCpuWithFixedValues)
{
    auto const vad = silero_vad_config("/models/silero_vad.onnx");
    EXPECT_EQ(vad.model_path, "/models/silero_vad.onnx");
    EXPECT_EQ(vad.threshold, 0.5f);
    EXPECT_EQ(vad.min_silence_duration_s, 0.1f);
    EXPECT_EQ(vad.min_speech_duration_s, 0.25f);
    // In samples: 512 at 16000 Hz are 32 ms.
    EXPECT_EQ(vad.window_size, 512);
    EXPECT_EQ(vad.max_speech_duration_s, 30.0f);
    EXPECT_EQ(vad.sample_rate_hz, 16000);
    EXPECT_EQ(vad.num_threads, 1);
    EXPECT_EQ(vad.provider, "");
    EXPECT_FALSE(vad.debug);
    // Twice the longest speech of 30 s set above.
    EXPECT_EQ(vad.buffer_size_s, 60.0f);

    auto const pyannote = pyannote_config(pyannote_files, 6);
    // One thread count, here 6, is passed to both pyannote models.
    EXPECT_EQ(pyannote.segmentation.model_path, pyannote_files.segmentation.string());
    EXPECT_EQ(pyannote.segmentation.window_shift_ratio, 0.1f);
    EXPECT_EQ(pyannote.segmentation.num_threads, 6);
    EXPECT_EQ(pyannote.segmentation.provider, "cpu");
    EXPECT_FALSE(pyannote.segmentation.debug);
    EXPECT_EQ(pyannote.embedding.model_path, pyannote_files.embedding.string());
    EXPECT_EQ(pyannote.embedding.num_threads, 6);
    EXPECT_EQ(pyannote.embedding.provider, "cpu");
    // In sherpa-onnx a count that is not positive leaves the number of speakers open, and the
    // threshold below decides how many clusters remain.
    EXPECT_EQ(pyannote.clustering.num_clusters, -1);
    EXPECT_EQ(pyannote.clustering.threshold, 0.5f);
    EXPECT_FALSE(pyannote.clustering.compute_confidence);
    EXPECT_EQ(pyannote.min_duration_on_s, 0.3f);
    EXPECT_EQ(pyannote.min_duration_off_s, 0.5f);
}

// Three texts exist for one provider: a label for display, which may carry a note after a dash, a
// lower-case text such as "coreml", and the name "CoreMl".
TEST(RecognizerComputeLabel, ProviderAndNote)
{
    EXPECT_EQ(compute_label(std::nullopt, ComputeProvider::Cpu), "CPU");
    EXPECT_EQ(compute_label("CUDA unavailable: no GPU", ComputeProvider::Cpu), "CPU — CUDA unavailable: no GPU");
    EXPECT_EQ(compute_label(std::nullopt, ComputeProvider::CoreMl), "CoreML");
    EXPECT_EQ(compute_label(std::nullopt, ComputeProvider::Cuda), "GPU (CUDA)");
    EXPECT_EQ(compute_provider_text(ComputeProvider::CoreMl), "coreml");
    EXPECT_EQ(compute_provider_name(ComputeProvider::CoreMl), "CoreMl");
    EXPECT_EQ(compute_provider_name(ComputeProvider::Cuda), "Cuda");
}

}
