/*
 * Tests speaker diarization from the inside out. Cache compression and its helpers run on small
 * hand-made numbers whose results can be worked out by eye. The streaming diarizer then runs on
 * generated sine waves with the models of the test data folder, and its output is checked for
 * shape and range, not for exact values. The last tests go through diarize_job, which picks a
 * backend, returns the turns and also stores them in the job; captured log records show which
 * backend ran or failed.
 */
#include "edge-stt/diarize/nemotron/streaming_diarizer.h"

#include "edge-stt/diarize/nemotron/speaker_cache.h"
#include "edge-stt/pipeline/speaker_attribution.h"
#include "recognizer_log_capture.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <span>
#include <vector>

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;

fs::path const data = ZARN_TEST_DATA_DIR;

// With a hidden size of 1 an embedding is a single number, so expected rows can be read directly.
// Silence is -1, which no real row in these tests uses, so a filled slot is easy to tell from a
// kept frame. Members not set here keep their defaults.
DiarizationConstants two_speaker_constants(std::uint64_t cache_length)
{
    DiarizationConstants constants;
    constants.hidden_size = 1;
    constants.num_speakers = 2;
    constants.speaker_cache_length = cache_length;
    constants.speaker_cache_silence_frames_per_speaker = 1;
    constants.prediction_score_threshold = 0.25;
    constants.silence_embeds = { -1.0f };
    return constants;
}

TEST(DiarizeSpeakerCache, KeepsConfidentFramesPerSpeakerAndFillsWithSilence)
{
    // Row 0 is confident for speaker 0, row 1 for speaker 1, row 2 weakly for both (disabled,
    // since every speaker has enough positive scores to drop its weak frames).
    std::vector<float> const embeddings { 10.0f, 11.0f, 12.0f };
    // One row per frame, one column per speaker: frame 0 is { 0.9, 0.1 }, frame 1 { 0.2, 0.8 },
    // frame 2 { 0.6, 0.7 }.
    std::vector<float> const probabilities { 0.9f, 0.1f, 0.2f, 0.8f, 0.6f, 0.7f };
    struct Case {
        std::uint64_t cache_length;
        std::vector<float> embeddings;
        std::vector<float> probabilities;
    };
    // In the first case the four places read as frame 0, silence, frame 1, silence. A silence
    // place has probability 0 for both speakers, and embedding 12 of the weak frame appears in
    // neither case.
    Case const cases[] = {
        // Silence slots first, then the best frame of each speaker; speaker blocks in order.
        { 4, { 10.0f, -1.0f, 11.0f, -1.0f }, { 0.9f, 0.1f, 0.0f, 0.0f, 0.2f, 0.8f, 0.0f, 0.0f } },
        // Two more places than real scores: disabled positions become silence at the end.
        { 6, { 10.0f, -1.0f, 11.0f, -1.0f, -1.0f, -1.0f },
            { 0.9f, 0.1f, 0.0f, 0.0f, 0.2f, 0.8f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cache_length);
        auto const constants = two_speaker_constants(c.cache_length);
        auto const compressed
            = compress_speaker_cache(embeddings, probabilities, 3, constants, speaker_cache_counts(constants));
        // Exact comparison of floats is right here, since kept rows must come through unchanged.
        EXPECT_EQ(compressed.embeddings, c.embeddings);
        EXPECT_EQ(compressed.probabilities, c.probabilities);
    }
}

TEST(DiarizeSpeakerCache, RowsBeyondAShortModelOutputAreNeverChosen)
{
    // Five cache rows, but the model gave probabilities for the first two only (its output was
    // shorter than its context). The buffer goes on with rows more confident than any real one,
    // which belong to no cache row: a read past the two rows would choose them.
    std::vector<float> const embeddings { 10.0f, 11.0f, 12.0f, 13.0f, 14.0f };
    std::vector<float> const buffer { 0.9f, 0.1f, 0.2f, 0.8f, 0.99f, 0.0f, 0.99f, 0.0f, 0.99f, 0.0f };
    // Four values are two rows of two speakers, while the call below still names five cache rows.
    // The values after them stay inside `buffer`, so reading too far would show up as 12, 13 or 14
    // among the embeddings, not as a stray memory access.
    std::span<float const> const probabilities = std::span(buffer).first(4);
    auto const constants = two_speaker_constants(4);
    auto const compressed
        = compress_speaker_cache(embeddings, probabilities, 5, constants, speaker_cache_counts(constants));
    // The same result as with three full rows and a cache of four: the rows without probabilities
    // leave no trace.
    EXPECT_EQ(compressed.embeddings, (std::vector<float> { 10.0f, -1.0f, 11.0f, -1.0f }));
    EXPECT_EQ(compressed.probabilities, (std::vector<float> { 0.9f, 0.1f, 0.0f, 0.0f, 0.2f, 0.8f, 0.0f, 0.0f }));
}

TEST(DiarizeSpeakerCache, OrderIsStableDescending)
{
    std::vector<float> const values { 1.0f, 3.0f, 1.0f, -INFINITY, 3.0f };
    // The equal values at 1 and 4, and those at 0 and 2, keep their index order. Minus infinity,
    // the score of a disabled place, sorts last.
    EXPECT_EQ(top_order(values), (std::vector<std::size_t> { 1, 4, 0, 2, 3 }));
    EXPECT_FLOAT_EQ(logistic(0.0f), 0.5f);
    // The two far ends catch a formula that overflows. exp(100) is beyond the float range, so 1 /
    // (1 + exp(-x)) would give 0 at -100, where about 3.7e-44 is expected, and exp(x) / (1 +
    // exp(x)) would give NaN at 100.
    EXPECT_FLOAT_EQ(logistic(-100.0f), std::exp(-100.0f) / (1.0f + std::exp(-100.0f)));
    EXPECT_FLOAT_EQ(logistic(100.0f), 1.0f);
}

// Built anew for each test, so the log starts empty and a record's index counts from the start of
// that test.
class DiarizeStreamingDiarizer : public ::testing::Test {
protected:
    OnnxRuntimeSetup onnx_;
    test::LogCapture log_;
};

TEST_F(DiarizeStreamingDiarizer, TheStandInGivesAtMostOneRowPerTenMillisecondsOfProbabilities)
{
    auto diarizer = load_nemotron_diarizer(data / "diarize" / "nemotron", 1, onnx_, log_.logger("test"));
    ASSERT_TRUE(diarizer.has_value()) << diarizer.error();
    // Lengths around the chunk and FIFO sizes (8 mel rows per frame, 6 frames per chunk, FIFO 4),
    // so that the FIFO spills and the cache is compressed.
    for (std::size_t const count :
        { std::size_t { 0 }, std::size_t { 100 }, std::size_t { 16000 }, std::size_t { 50000 } }) {
        SCOPED_TRACE(count);
        std::vector<float> samples(count);
        // A tone of at most 0.4 under a slow envelope that returns to zero about every 10,500
        // samples, so the longer inputs have both loud and quiet stretches.
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = 0.4f * std::sin(0.01f * static_cast<float>(i)) * std::sin(0.0003f * static_cast<float>(i));
        auto probabilities = nemotron_diarize(**diarizer, samples);
        ASSERT_TRUE(probabilities.has_value()) << probabilities.error();
        EXPECT_EQ(probabilities->slots, 8u);
        EXPECT_EQ(probabilities->values.size() % 8, 0u);
        // 160 samples are ten milliseconds at 16 kHz. For 16000 samples the limit is 101 rows, or
        // 808 values. For 0 and 100 samples it is one row, and together with the checks around it
        // this means exactly eight values, even for empty input.
        EXPECT_LE(probabilities->values.size(), (count / 160 + 1) * 8);
        EXPECT_GT(probabilities->values.size(), 0u);
        for (float const p : probabilities->values) {
            // A NaN fails both comparisons, so this also rules out values that are not numbers.
            EXPECT_GE(p, 0.0f);
            EXPECT_LE(p, 1.0f);
        }
    }
}

TEST_F(DiarizeStreamingDiarizer, TheDiarizationStepLabelsTheTurnsOfTheChosenBackend)
{
    auto diarizer = load_nemotron_diarizer(data / "diarize" / "nemotron", 1, onnx_, log_.logger("test"));
    ASSERT_TRUE(diarizer.has_value()) << diarizer.error();
    // Pyannote is not given, so the turns below can come from nemotron alone.
    Diarizers diarizers { .nemotron = *diarizer };
    Job job;
    job.params.diarize = true;
    std::vector<float> samples(32000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    // The expected turns come from running the same diarizer directly on the same samples. This
    // relies on one run leaving nothing behind that changes the next.
    auto probabilities = nemotron_diarize(**diarizer, samples);
    ASSERT_TRUE(probabilities.has_value());
    auto const expected_turns = turns_from_probabilities(probabilities->values, probabilities->slots);

    auto const turns = diarize_job(job, samples, &diarizers, log_.lookup());
    // Stops here on a mismatch, since the loop indexes both lists. Labels are compared, times are
    // not.
    ASSERT_EQ(turns.size(), expected_turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i)
        EXPECT_EQ(turns[i].label, speaker_label(expected_turns[i].slot));
    EXPECT_EQ(job.diarization, turns);
    auto const records = log_.records();
    ASSERT_FALSE(records.empty());
    // The index counts on one record being logged earlier in this test. A new log line while
    // loading or running the diarizer would shift it.
    EXPECT_EQ(records[1], "INFO zarn_edge_stt::pipeline: transcribe: diarizing with nemotron");
}

}

namespace {

using namespace zarn::stt;

TEST(DiarizePyannoteStep, ThePyannoteStandInLabelsTurnsWithAnOpenSpeakerCount)
{
    auto pyannote_settings = pyannote_config(
        DiarizationModelPaths::Pyannote {
            .segmentation = data / "bindings" / "energy_segmentation.onnx",
            .embedding = data / "bindings" / "modulation_embedding.onnx",
        },
        1);
    // The settings are needed again below, where they are stored beside the diarizer made from
    // them.
    auto diarization = sherpa::OfflineSpeakerDiarization::create(pyannote_settings);
    ASSERT_TRUE(diarization.has_value()) << diarization.error();
    // The diarizer is moved out of `diarization`, which must not be used after this. With nemotron
    // null, the step has to choose pyannote.
    Diarizers diarizers { .nemotron = nullptr,
        .pyannote = PyannoteDiarizer { std::move(*diarization), pyannote_settings } };
    std::vector<float> samples(16000 * 6, 0.0f);
    // Two seconds of sound, a pause, two more.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // At 16 kHz: sound from 0 to 2 s and from 3 to 5 s, silence between them and in the last
        // second.
        bool const voiced = (i < 32000) || (i >= 48000 && i < 80000);
        samples[i] = voiced ? 0.5f * std::sin(0.07f * static_cast<float>(i)) : 0.0f;
    }
    test::LogCapture log;
    // No speaker count and a count of 0 both have to work as "find out how many".
    for (std::optional<std::int32_t> const speakers :
        { std::optional<std::int32_t> {}, std::optional<std::int32_t> { 0 } }) {
        // A new job for each round, so its stored turns cannot be left over from the round before.
        Job job;
        job.params.diarize = true;
        job.params.num_speakers = speakers;
        auto const turns = diarize_job(job, samples, &diarizers, log.lookup());
        ASSERT_FALSE(turns.empty());
        for (auto const& turn : turns)
            EXPECT_TRUE(turn.label.starts_with("SPEAKER_"));
        EXPECT_EQ(job.diarization, turns);
    }
    auto const records = log.records();
    ASSERT_FALSE(records.empty());
    // The log spans both rounds, so this is the first record of the round without a speaker count.
    EXPECT_EQ(records[0], "INFO zarn_edge_stt::pipeline: transcribe: diarizing with pyannote");
}

}

namespace {

using namespace zarn::stt;

// A nemotron folder whose streaming model takes other inputs, so that every run fails.
class DiarizeNemotronFallback : public ::testing::Test {
protected:
    zarn::test::TempFolder folder_ { "zarn-broken-nemotron" };
    OnnxRuntimeSetup onnx_;
    test::LogCapture log_;

    // The constants and preprocessor are real, so loading succeeds and the failure comes at the
    // first run. Call it once per test: copy_file reports an error when the target exists. A
    // failed load gives null, which the caller must check, as ASSERT macros cannot be used in a
    // function that returns a value.
    std::shared_ptr<NemotronDiarizer const> broken_nemotron()
    {
        fs::copy_file(data / "diarize" / "nemotron" / "constants.npz", folder_ / "constants.npz");
        fs::copy_file(data / "diarize" / "nemotron" / "preprocessor_core.onnx", folder_ / "preprocessor_core.onnx");
        fs::copy_file(data / "diarize" / "log_mel_renamed_input.onnx", folder_ / "model.int8.onnx");
        auto loaded = load_nemotron_diarizer(folder_.path(), 1, onnx_, log_.logger("test"));
        EXPECT_TRUE(loaded.has_value()) << loaded.error();
        return loaded ? *loaded : nullptr;
    }

    // A working second backend, for the case where falling back has somewhere to go.
    static std::optional<PyannoteDiarizer> pyannote()
    {
        auto settings = pyannote_config(
            DiarizationModelPaths::Pyannote {
                .segmentation = data / "bindings" / "energy_segmentation.onnx",
                .embedding = data / "bindings" / "modulation_embedding.onnx",
            },
            1);
        auto made = sherpa::OfflineSpeakerDiarization::create(settings);
        EXPECT_TRUE(made.has_value());
        return PyannoteDiarizer { std::move(*made), settings };
    }
};

TEST_F(DiarizeNemotronFallback, AFailingNemotronRunFallsBackToPyannoteOrToNoTurns)
{
    std::vector<float> samples(16000 * 4);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = i < 32000 ? 0.5f * std::sin(0.07f * static_cast<float>(i)) : 0.0f;
    auto nemotron = broken_nemotron();
    ASSERT_NE(nemotron, nullptr);

    Job job;
    job.params.diarize = true;
    // With nothing to fall back to, the failure ends in an empty list both in the result and in
    // the job, not in an error for the caller.
    Diarizers only_nemotron { .nemotron = nemotron, .pyannote = std::nullopt };
    EXPECT_TRUE(diarize_job(job, samples, &only_nemotron, log_.lookup()).empty());
    EXPECT_TRUE(job.diarization.empty());

    // The same failing diarizer and the same job again; turns can now come from pyannote alone.
    Diarizers both { .nemotron = nemotron, .pyannote = pyannote() };
    EXPECT_FALSE(diarize_job(job, samples, &both, log_.lookup()).empty());

    std::vector<std::string> failures;
    for (auto const& record : log_.records())
        if (record.starts_with("WARN zarn_edge_stt::diarize: diarization: Nemotron failed (diarization step run: "))
            failures.push_back(record);
    // One warning per diarize_job call: the first failure does not stop nemotron from being tried
    // again. The prefix names the run step, so a failure while loading would not be counted.
    EXPECT_EQ(failures.size(), 2u);
}

}
