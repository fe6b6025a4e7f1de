/*
 * Checks that text settings reach the C library whole or not at all. The first test calls
 * c_string_field directly for empty, plain and NUL-holding strings; the second plants a NUL in one
 * field of each wrapper's settings and compares the full error text from create(). That text joins
 * two parts: the wrapper's own prefix and the field message checked in the first test.
 */
#include "edge-stt/sherpa/c_string_field.h"

#include "edge-stt/sherpa/offline_recognizer.h"
#include "edge-stt/sherpa/offline_speaker_diarization.h"
#include "edge-stt/sherpa/online_recognizer.h"
#include "edge-stt/sherpa/voice_activity_detector.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace zarn::stt::sherpa;
using namespace std::string_literals;

// Turns either outcome into text, so a wrapper that wrongly succeeds shows up as "<created>" in
// the comparison and error() is not read from a result holding a value.
template <typename Created>
std::string error_of(Created const& created)
{
    return created.has_value() ? std::string("<created>") : created.error();
}

TEST(SherpaCStringField, EmptyMeansDefaultAndNulIsRefused)
{
    const std::string empty;
    auto none = c_string_field("provider", empty);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, nullptr);

    const std::string path = "/models/encoder.onnx";
    auto pointer = c_string_field("encoder path", path);
    ASSERT_TRUE(pointer.has_value());
    // Compares addresses, not characters: the field points into the caller's string, so that
    // string must outlive the pointer and stay unchanged.
    EXPECT_EQ(*pointer, path.c_str());

    // The s suffix keeps the literal's full length; built from a plain char pointer, the string
    // would end at "/models/enc" and hold no NUL.
    const std::string cut = "/models/enc\0oder.onnx"s;
    auto refused = c_string_field("encoder path", cut);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "encoder path holds a NUL character");
}

TEST(SherpaCStringField, WrappersRefuseANulBeforeCallingTheLibrary)
{
    // A path cut at the NUL would make the library open another file; the wrappers must stop
    // before the library sees it. The valid part names a file that does not exist, so a NUL
    // that slipped through would give the library's refusal instead of this error.
    const std::string with_nul = "/nonexistent/model\0.onnx"s;
    struct Row {
        char const* name;
        // The lambdas capture with_nul by reference, which holds because they run inside this test
        // body.
        std::function<std::string()> create_error;
        std::string expected;
    };
    const Row rows[] = {
        { "offline tokens",
            [&] {
                OfflineRecognizerSettings settings;
                settings.tokens_path = with_nul;
                return error_of(OfflineRecognizer::create(settings));
            },
            "create offline recognizer: tokens path holds a NUL character" },
        { "offline canary language",
            [&] {
                OfflineRecognizerSettings settings;
                // The other strings are filled in and hold no NUL, so the source language is the
                // one field that can cause this error.
                settings.model = CanaryModel { .encoder_path = "/nonexistent/e.onnx",
                    .decoder_path = "/nonexistent/d.onnx",
                    .source_language = "fr\0de"s,
                    .target_language = "fr",
                    .use_punctuation_and_casing = true };
                return error_of(OfflineRecognizer::create(settings));
            },
            "create offline recognizer: canary source language holds a NUL character" },
        { "online joiner",
            [&] {
                OnlineRecognizerSettings settings;
                settings.transducer.joiner_path = with_nul;
                return error_of(OnlineRecognizer::create(settings));
            },
            "create online recognizer: transducer joiner path holds a NUL character" },
        { "vad model",
            [&] {
                SileroVadSettings settings;
                settings.model_path = with_nul;
                return error_of(VoiceActivityDetector::create(settings));
            },
            "create voice activity detector: model path holds a NUL character" },
        { "diarization embedding",
            [&] {
                SpeakerDiarizationSettings settings;
                // A clean segmentation path leaves the embedding path as the only NUL, so the
                // expected message must name the embedding model.
                settings.segmentation.model_path = "/nonexistent/segmentation.onnx";
                settings.embedding.model_path = with_nul;
                return error_of(OfflineSpeakerDiarization::create(settings));
            },
            "create speaker diarization: embedding model path holds a NUL character" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.create_error(), row.expected);
    }
}

}
