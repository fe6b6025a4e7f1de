/*
 * Checks how a recognizer is configured and created for each of four model kinds, and that it
 * decodes audio through the real library. The first tests look at the settings built from files,
 * language, thread count and provider, without loading a model. The end-to-end cases then create
 * recognizers and compare the decoded text. The last tests cover refused languages, missing files
 * and the shared ownership of the library handle.
 */
#include "edge-stt/recognizer/recognizer.h"

#include "testing/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The end-to-end cases load tiny stand-ins of the four model kinds (tests/data/recognizer/
// make_fixtures.py) into the real sherpa-onnx library and decode a second of audio. The stand-ins
// decode to a known text: the transducers say "zarn edge", and the attention models say the
// language sherpa-onnx put into their prompt, which shows what the library was told.

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;

// Used both for making the tone and for feeding it to the library, so the two cannot drift apart.
constexpr std::int32_t rate_hz = 16000;

fs::path fixture(std::string const& kind)
{
    return fs::path(ZARN_TEST_DATA_DIR) / "recognizer" / kind;
}

// Builds the paths without touching the disk, so a caller may name files that do not exist.
// Without a joiner the field stays empty, which differs from a path to a missing file.
RecognizerFiles files_in(fs::path const& folder, RecognizerKind kind, bool with_joiner)
{
    RecognizerFiles files;
    files.encoder = folder / "encoder.int8.onnx";
    files.decoder = folder / "decoder.int8.onnx";
    files.tokens = folder / "tokens.txt";
    if (with_joiner)
        files.joiner = folder / "joiner.int8.onnx";
    files.quantized = true;
    files.kind = kind;
    return files;
}

RecognizerFiles parakeet_files()
{
    return files_in(fixture("parakeet"), RecognizerKind::ParakeetTransducer, true);
}
RecognizerFiles nemotron_files()
{
    return files_in(fixture("nemotron"), RecognizerKind::NemotronStreaming, true);
}
// Canary and Cohere consist of an encoder and a decoder, so they get no joiner.
RecognizerFiles canary_files()
{
    return files_in(fixture("canary"), RecognizerKind::Canary, false);
}
RecognizerFiles cohere_files()
{
    return files_in(fixture("cohere"), RecognizerKind::Cohere, false);
}

std::vector<float> one_second_tone()
{
    std::vector<float> samples(rate_hz);
    // A 440 Hz sine at half of full scale. The constants are doubles, so dividing by the integer
    // rate loses no fraction.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / rate_hz));
    return samples;
}

std::string text_of(std::string const& result_json)
{
    // at() throws if the result has no "text", which fails the test instead of comparing an empty
    // string.
    return nlohmann::json::parse(result_json).at("text").get<std::string>();
}

// Runs a second of audio through the recognizer and returns the library's text.
std::string transcribe(Recognizer const& recognizer)
{
    auto const samples = one_second_tone();
    // offline() is null for a streaming recognizer, and this decides which of the two interfaces
    // is used.
    if (auto const* offline = recognizer.handle->offline()) {
        auto stream = offline->create_stream();
        // The ASSERT macros of GoogleTest need a function that returns void, so a failed check
        // here is recorded without stopping.
        EXPECT_TRUE(stream.has_value());
        EXPECT_TRUE(stream->accept_waveform(rate_hz, samples).has_value());
        // The offline stream gets the whole second of audio first and is decoded in one call.
        stream->decode();
        auto json = stream->result_json();
        EXPECT_TRUE(json.has_value());
        return text_of(*json);
    }
    auto stream = recognizer.handle->online()->create_stream();
    EXPECT_TRUE(stream.has_value());
    stream->accept_waveform(rate_hz, samples);
    // Must come before the loop: it tells the library that no more audio follows, so the last
    // frames can be decoded too.
    stream->input_finished();
    // A streaming decode takes one step at a time and may run only while the stream has enough
    // frames, so it is repeated until is_ready says no.
    while (stream->is_ready())
        stream->decode();
    auto json = stream->result_json();
    EXPECT_TRUE(json.has_value());
    return text_of(*json);
}

TEST(RecognizerSettings, LanguageDefaultsDependOnTheKind)
{
    EXPECT_EQ(default_recognizer_language(RecognizerKind::Canary), "fr");
    EXPECT_EQ(default_recognizer_language(RecognizerKind::Cohere), "fr");
    EXPECT_EQ(default_recognizer_language(RecognizerKind::ParakeetTransducer), "auto");
    EXPECT_EQ(default_recognizer_language(RecognizerKind::NemotronStreaming), "auto");
}

// Zero and negative counts become 1, and larger ones pass unchanged. Both settings builders are
// checked as well, so the rule holds for offline and streaming recognizers.
TEST(RecognizerSettings, ThreadsBelowTwoBecomeOne)
{
    struct Case {
        std::int32_t asked;
        std::int32_t used;
    };
    for (auto const& c : { Case { 0, 1 }, Case { -3, 1 }, Case { 1, 1 }, Case { 2, 2 }, Case { 6, 6 } }) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(recognizer_threads(c.asked), c.used);
        EXPECT_EQ(offline_recognizer_settings(canary_files(), "fr", c.asked, ComputeProvider::Cpu).num_threads, c.used);
        EXPECT_EQ(online_recognizer_settings(nemotron_files(), c.asked, ComputeProvider::Cpu).num_threads, c.used);
    }
}

// The model variant follows from the kind of the files, and the checks read the alternative that
// it holds.
TEST(RecognizerSettings, OfflineConfigurationPerKind)
{
    auto canary = offline_recognizer_settings(canary_files(), "fr", 4, ComputeProvider::Cuda);
    auto const* canary_model = std::get_if<sherpa::CanaryModel>(&canary.model);
    ASSERT_NE(canary_model, nullptr);
    EXPECT_EQ(canary_model->encoder_path, canary_files().encoder.string());
    EXPECT_EQ(canary_model->decoder_path, canary_files().decoder.string());
    EXPECT_EQ(canary_model->source_language, "fr");
    // Source and target are the same language, so Canary transcribes and does not translate.
    EXPECT_EQ(canary_model->target_language, "fr");
    EXPECT_TRUE(canary_model->use_punctuation_and_casing);
    EXPECT_EQ(canary.model_type, "");
    EXPECT_EQ(canary.provider, "cuda");
    EXPECT_EQ(canary.tokens_path, canary_files().tokens.string());
    EXPECT_EQ(canary.features.sample_rate_hz, 16000);
    EXPECT_EQ(canary.features.feature_dim, 80);
    EXPECT_EQ(canary.lm_scale, 1.0f);
    EXPECT_EQ(canary.max_active_paths, 4);
    EXPECT_EQ(canary.decoding_method, "");
    EXPECT_FALSE(canary.debug);

    auto cohere = offline_recognizer_settings(cohere_files(), "de", 1, ComputeProvider::CoreMl);
    auto const* cohere_model = std::get_if<sherpa::CohereTranscribeModel>(&cohere.model);
    ASSERT_NE(cohere_model, nullptr);
    EXPECT_EQ(cohere_model->language, "de");
    EXPECT_TRUE(cohere_model->use_punctuation);
    EXPECT_TRUE(cohere_model->use_inverse_text_normalisation);
    EXPECT_EQ(cohere.provider, "coreml");

    auto parakeet = offline_recognizer_settings(parakeet_files(), "auto", 1, ComputeProvider::Cpu);
    auto const* transducer = std::get_if<sherpa::TransducerModel>(&parakeet.model);
    ASSERT_NE(transducer, nullptr);
    EXPECT_EQ(transducer->joiner_path, parakeet_files().joiner->string());
    // The transducer names its model type for the library; Canary above leaves it empty.
    EXPECT_EQ(parakeet.model_type, "nemo_transducer");
    EXPECT_EQ(parakeet.provider, "cpu");
}

TEST(RecognizerSettings, AJoinerGivenToCanaryIsIgnored)
{
    auto files = canary_files();
    // The path does not exist. The kind alone selects the Canary variant, which has no field for a
    // joiner.
    files.joiner = "/nowhere/joiner.onnx";
    auto settings = offline_recognizer_settings(files, "fr", 1, ComputeProvider::Cpu);
    EXPECT_TRUE(std::holds_alternative<sherpa::CanaryModel>(settings.model));
}

TEST(RecognizerSettings, OnlineConfigurationDecodesGreedilyWithoutEndpoints)
{
    auto settings = online_recognizer_settings(nemotron_files(), 3, ComputeProvider::Cpu);
    EXPECT_EQ(settings.transducer.encoder_path, nemotron_files().encoder.string());
    EXPECT_EQ(settings.transducer.joiner_path, nemotron_files().joiner->string());
    EXPECT_EQ(settings.decoding_method, "greedy_search");
    // Without endpoint detection the library does not split the stream at pauses by itself.
    EXPECT_FALSE(settings.enable_endpoint);
    EXPECT_EQ(settings.features.feature_dim, 80);

    // Building the settings does not fail without a joiner; the path is left empty, and the
    // refusal comes later, when the recognizer is created.
    auto without_joiner = nemotron_files();
    without_joiner.joiner.reset();
    EXPECT_EQ(online_recognizer_settings(without_joiner, 3, ComputeProvider::Cpu).transducer.joiner_path, "");
}

struct EndToEndCase {
    char const* name;
    RecognizerFiles files;
    std::optional<std::string> language;
    std::string effective_language;
    bool is_online;
    std::string text;
};

// GoogleTest finds this by the argument's namespace, so it must stay in the namespace of
// EndToEndCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(EndToEndCase const& c, std::ostream* os)
{
    *os << c.name;
}

class RecognizerEndToEnd : public ::testing::TestWithParam<EndToEndCase> { };

TEST_P(RecognizerEndToEnd, LoadsAndDecodesThroughTheLibrary)
{
    auto const& c = GetParam();
    auto recognizer = create_recognizer(c.files, ComputeSettings { .language = c.language, .threads = 2 });
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
    EXPECT_EQ(recognizer->language, c.effective_language);
    EXPECT_EQ(recognizer->kind, c.files.kind);
    ASSERT_NE(recognizer->handle, nullptr);
    EXPECT_EQ(recognizer->handle->is_online(), c.is_online);
    // Exactly one holds: the recognizer is online, or offline() is set.
    EXPECT_EQ(recognizer->handle->offline() == nullptr, c.is_online);
    EXPECT_EQ(transcribe(*recognizer), c.text);
}

// For Canary and Cohere the decoded text is the language the library was given, so "fr" for an
// unset language shows that the default reached it. For Nemotron "it" is kept in the recognizer's
// own field, and the text stays the same. The lambda names the cases, and GoogleTest takes only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Kinds, RecognizerEndToEnd,
    ::testing::Values(
        // The library is not told a language for the transducers.
        EndToEndCase { "ParakeetDefault", parakeet_files(), std::nullopt, "auto", false, "zarn edge" },
        EndToEndCase { "NemotronKeepsItalianForItself", nemotron_files(), "it", "it", true, "zarn edge" },
        EndToEndCase { "CanaryDefaultsToFrench", canary_files(), std::nullopt, "fr", false, "fr" },
        EndToEndCase { "CanaryGerman", canary_files(), "de", "de", false, "de" },
        EndToEndCase { "CohereDefaultsToFrench", cohere_files(), std::nullopt, "fr", false, "fr" },
        EndToEndCase { "CohereGerman", cohere_files(), "de", "de", false, "de" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Recognizer, TheLibraryRefusesALanguageTheFamilyDoesNotKnow)
{
    // Canary knows only en, de, es and fr; Cohere knows fourteen languages, not "xx".
    for (auto const& [files, language] : { std::pair { canary_files(), "it" }, std::pair { cohere_files(), "xx" } }) {
        SCOPED_TRACE(language);
        auto recognizer = create_recognizer(files, ComputeSettings { .language = language });
        ASSERT_FALSE(recognizer.has_value());
        // The language is passed on unchecked, and the message is the one for a failed creation in
        // the library.
        EXPECT_EQ(recognizer.error(), "sherpa-onnx failed to create the recognizer");
    }
}

// The joiner is unset here, not missing on disk, so the file check passes and the library itself
// refuses. The two messages tell the online and the offline path apart.
TEST(Recognizer, TheLibraryRefusesATransducerWithoutJoiner)
{
    auto nemotron = nemotron_files();
    nemotron.joiner.reset();
    auto online = create_recognizer(nemotron, ComputeSettings {});
    ASSERT_FALSE(online.has_value());
    EXPECT_EQ(online.error(), "sherpa-onnx failed to create the online recognizer");

    auto parakeet = parakeet_files();
    parakeet.joiner.reset();
    auto offline = create_recognizer(parakeet, ComputeSettings {});
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error(), "sherpa-onnx failed to create the recognizer");
}

TEST(Recognizer, AMissingModelFileFailsBeforeTheLibraryIsCalled)
{
    for (char const* missing : { "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt", "joiner.int8.onnx" }) {
        SCOPED_TRACE(missing);
        // A new folder for each round, so that exactly one file is missing.
        zarn::test::TempFolder folder("zarn-recognizer");
        for (auto const& entry : fs::directory_iterator(fixture("parakeet")))
            fs::copy_file(entry.path(), folder / entry.path().filename());
        fs::remove(folder / missing);

        auto recognizer
            = create_recognizer(files_in(folder.path(), RecognizerKind::ParakeetTransducer, true), ComputeSettings {});
        ASSERT_FALSE(recognizer.has_value());
        // This text, unlike "sherpa-onnx failed to create the recognizer", shows that the check of
        // the files came first.
        EXPECT_EQ(recognizer.error(), "missing one or more transcription model files");
    }
}

TEST(Recognizer, TheHandleOutlivesTheFirstHolder)
{
    auto recognizer = create_recognizer(parakeet_files(), ComputeSettings {});
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
    // The copy shares the library handle and does not load the models again.
    Recognizer copy = *recognizer;
    // Assigning an error destroys the first Recognizer, which leaves the copy as the sole owner,
    // hence the count of 1. Decoding afterwards shows that the handle still works.
    recognizer = std::unexpected(std::string("dropped"));
    EXPECT_EQ(copy.handle.use_count(), 1);
    EXPECT_EQ(transcribe(copy), "zarn edge");
}

}
