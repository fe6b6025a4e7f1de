// When sherpa-onnx cannot be loaded, every speech object's create function gives its ordinary
// error value with the loader's reason, and nothing crashes.
//
// A binary of its own, built without the RUNPATH that leads the loader to the library (and
// run with LD_LIBRARY_PATH unset), so the library is really missing for this process.
#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include "edge-stt/onnx/runtime.h"
#include "edge-stt/sherpa/library_versions.h"
#include "edge-stt/sherpa/linear_resampler.h"
#include "edge-stt/sherpa/offline_recognizer.h"
#include "edge-stt/sherpa/offline_speaker_diarization.h"
#include "edge-stt/sherpa/online_recognizer.h"
#include "edge-stt/sherpa/voice_activity_detector.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace zarn::stt;

template <typename Created>
std::string error_of(Created const& created)
{
    return created ? std::string("(created)") : created.error();
}

TEST(SpeechLibrariesMissing, EveryCreateReportsTheLoadFailure)
{
    auto const load = sherpa::load_sherpa_onnx();
    ASSERT_FALSE(load.has_value()) << "sherpa-onnx was found; this binary must run without a path to it";
    // The loader's own text names the file it could not find.
    EXPECT_TRUE(load.error().starts_with("load sherpa-onnx: ")) << load.error();
    EXPECT_NE(load.error().find(sherpa::sherpa_onnx_library_name), std::string::npos) << load.error();

    struct Row {
        char const* step;
        std::function<std::string()> create;
    };
    const Row rows[] = {
        { "create linear resampler", [] { return error_of(sherpa::LinearResampler::create(48000, 16000, 0.0f, 0)); } },
        { "create voice activity detector",
            [] { return error_of(sherpa::VoiceActivityDetector::create(sherpa::SileroVadSettings {})); } },
        { "create offline recognizer",
            [] { return error_of(sherpa::OfflineRecognizer::create(sherpa::OfflineRecognizerSettings {})); } },
        { "create online recognizer",
            [] { return error_of(sherpa::OnlineRecognizer::create(sherpa::OnlineRecognizerSettings {})); } },
        { "create speaker diarization",
            [] { return error_of(sherpa::OfflineSpeakerDiarization::create(sherpa::SpeakerDiarizationSettings {})); } },
        // ONNX Runtime comes only with sherpa-onnx, so its error is sherpa-onnx's.
        { nullptr, [] { return error_of(onnx::Runtime::create()); } },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.step != nullptr ? row.step : "ONNX Runtime");
        // Asked twice: a failed load is remembered and reported the same way again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string const expected
                = row.step != nullptr ? std::string(row.step) + ": " + load.error() : load.error();
            EXPECT_EQ(row.create(), expected);
        }
    }

    // The version texts for the log are empty rather than made up.
    auto const versions = sherpa::sherpa_onnx_versions();
    EXPECT_EQ(versions.sherpa_onnx, "");
    EXPECT_EQ(versions.onnxruntime, "");
    EXPECT_EQ(onnx::onnx_runtime_version(), "");
}

}
