#include "edge-stt/vad/chunk_planner.h"

#include "edge-stt/recognizer/loaded_speech_models.h"
#include "edge-stt/sherpa/voice_activity_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

// The planner's arithmetic is tested as data; the whole plan runs through the real detector
// with energy_vad.onnx, a stand-in for the Silero model that calls a loud tone speech and
// silence silence (see tests/data/bindings/make_fixtures.py), so spans fall where the tone is.
// The real Silero model on synthetic speech is in vad_chunk_planner_itest.cpp.

namespace {

using zarn::stt::AudioChunk;
using zarn::stt::choose_chunk_boundaries;
using zarn::stt::clip_speech_segment;
using zarn::stt::detect_speech_spans;
using zarn::stt::plan_chunks;
using zarn::stt::slice_audio_chunk;
using zarn::stt::SpeechSpan;
using zarn::stt::vad_gap_cut_point;
using zarn::stt::sherpa::SileroVadSettings;
using zarn::stt::sherpa::VoiceActivityDetector;

constexpr std::uint64_t rate = 16000;

TEST(VadChunkPlanner, PauseIsACutPointFromThreeTenthsOfASecond)
{
    struct Row {
        std::uint64_t previous_end;
        std::uint64_t next_start;
        std::optional<float> cut_s;
    };
    const Row rows[] = {
        { 0, 4640, std::nullopt }, // 0.29 s
        { 0, 4799, std::nullopt }, // one sample short
        { 0, 4800, 0.15f },        // 0.3 s
        { 16000, 20800, 1.15f },   // 0.3 s again, where float seconds would round it away
        { 123457, 128257, (123457.0f / 16000.0f + 128257.0f / 16000.0f) * 0.5f },
        { rate * 3600, rate * 3600 + 4800, 3600.15f }, { 32000, 80000, 3.5f }, // a long pause: its middle
        { 5000, 5000, std::nullopt },                                          // touching spans
        { 9000, 5000, std::nullopt },                                          // overlapping spans
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.previous_end << " -> " << row.next_start);
        auto const cut = vad_gap_cut_point(row.previous_end, row.next_start);
        ASSERT_EQ(cut.has_value(), row.cut_s.has_value());
        if (cut) {
            EXPECT_FLOAT_EQ(*cut, *row.cut_s);
        }
    }
    // The minimum pause is a limit, not a constant.
    EXPECT_TRUE(vad_gap_cut_point(0, 1600, { .window_samples = 512, .min_pause_s = 0.1f }).has_value());
    EXPECT_FALSE(vad_gap_cut_point(0, 1599, { .window_samples = 512, .min_pause_s = 0.1f }).has_value());
}

TEST(VadChunkPlanner, BoundariesAreTheLatestCutWithinTheCap)
{
    struct Row {
        char const* name;
        std::vector<float> cuts;
        float duration_s;
        float cap_s;
        std::vector<float> boundaries;
    };
    const Row rows[] = {
        { "no pauses: hard cuts at each cap", {}, 75.0f, 30.0f, { 30.0f, 60.0f } },
        { "fits exactly: no boundary", {}, 30.0f, 30.0f, {} },
        { "exactly two caps", {}, 60.0f, 30.0f, { 30.0f } },
        { "latest of several cuts", { 5.0f, 12.0f, 27.5f, 31.0f }, 50.0f, 30.0f, { 27.5f } },
        { "cut at the limit is used", { 5.0f, 20.0f }, 35.0f, 20.0f, { 20.0f } },
        // 20.5 is past the first limit, so the first chunk ends at 5; the second then reaches it.
        { "cut just past the limit is not", { 5.0f, 20.5f }, 35.0f, 20.0f, { 5.0f, 20.5f } },
        { "only cut just past the limit: hard cut", { 20.5f }, 35.0f, 20.0f, { 20.0f } },
        { "a cut at the previous boundary is passed over", { 20.0f, 25.0f }, 45.0f, 20.0f, { 20.0f, 25.0f } },
        { "each chunk greedy", { 8.0f, 14.0f, 22.0f, 33.0f, 40.0f }, 55.0f, 15.0f, { 14.0f, 22.0f, 33.0f, 40.0f } },
        { "long speech between cuts", { 3.0f, 70.0f }, 80.0f, 30.0f, { 3.0f, 33.0f, 63.0f } },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const boundaries = choose_chunk_boundaries(row.cuts, row.duration_s, row.cap_s);
        EXPECT_EQ(boundaries, row.boundaries);
        float previous = 0.0f;
        for (float const boundary : boundaries) {
            EXPECT_GT(boundary, previous);
            EXPECT_LE(boundary - previous, row.cap_s);
            previous = boundary;
        }
        EXPECT_LE(row.duration_s - previous, row.cap_s);
    }
}

TEST(VadChunkPlanner, DetectorSegmentsAreClippedToTheSignal)
{
    struct Row {
        char const* name;
        std::int64_t start;
        std::int64_t count;
        std::optional<SpeechSpan> span;
    };
    const Row rows[] = {
        { "inside", 100, 50, SpeechSpan { 100, 150 } },
        { "up to the end", 950, 50, SpeechSpan { 950, 1000 } },
        { "past the end", 900, 500, SpeechSpan { 900, 1000 } },
        // The part before the signal is dropped; the end stays where it was.
        { "before the start", -100, 300, SpeechSpan { 0, 200 } },
        { "wholly before the start", -300, 300, std::nullopt },
        { "wholly after the end", 1000, 10, std::nullopt },
        { "empty", 500, 0, std::nullopt },
        { "negative count", 500, -5, std::nullopt },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(clip_speech_segment(row.start, row.count, 1000), row.span);
    }
}

TEST(VadChunkPlanner, SliceCopiesItsSamplesAndTimes)
{
    std::vector<float> signal(48000);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<float>(i);
    const AudioChunk chunk = slice_audio_chunk(signal, 8000, 24000);
    EXPECT_EQ(chunk.start_s, 0.5f);
    EXPECT_EQ(chunk.end_s, 1.5f);
    ASSERT_EQ(chunk.samples.size(), 16000u);
    EXPECT_EQ(chunk.samples.front(), 8000.0f);
    EXPECT_EQ(chunk.samples.back(), 23999.0f);
    EXPECT_NE(chunk.samples.data(), signal.data() + 8000);
}

// The production detector settings, with the stand-in model.
SileroVadSettings energy_vad_settings()
{
    // The settings the recogniser gives the library.
    return zarn::stt::silero_vad_config(ZARN_TEST_DATA_DIR "/bindings/energy_vad.onnx");
}

// Silence with loud tone bursts over the given ranges in seconds.
std::vector<float> bursts(
    double duration_s, std::initializer_list<std::pair<double, double>> ranges, std::size_t extra_samples = 0)
{
    std::vector<float> samples(static_cast<std::size_t>(duration_s * rate) + extra_samples, 0.0f);
    for (auto [from_s, to_s] : ranges)
        for (auto i = static_cast<std::size_t>(from_s * rate); i < static_cast<std::size_t>(to_s * rate); ++i)
            samples[i]
                = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
    return samples;
}

float duration_of(std::vector<float> const& signal)
{
    return static_cast<float>(signal.size()) / 16000.0f;
}

// The chunks must tile the signal: each starts where the last ended, the last ends at the
// final sample, and together they hold every sample in order.
void expect_tiles(std::vector<AudioChunk> const& chunks, std::vector<float> const& signal, float cap_s)
{
    ASSERT_FALSE(chunks.empty());
    std::vector<float> joined;
    float previous_end = 0.0f;
    for (AudioChunk const& chunk : chunks) {
        EXPECT_EQ(chunk.start_s, previous_end);
        EXPECT_LE(chunk.samples.size(), static_cast<std::size_t>(std::lround(cap_s * 16000.0f)) + 512);
        EXPECT_EQ(static_cast<long long>(chunk.samples.size()),
            std::llround(chunk.end_s * 16000.0f) - std::llround(chunk.start_s * 16000.0f));
        joined.insert(joined.end(), chunk.samples.begin(), chunk.samples.end());
        previous_end = chunk.end_s;
    }
    EXPECT_EQ(joined, signal);
}

class VadChunkPlannerWithDetector : public testing::Test {
protected:
    void SetUp() override
    {
        auto created = VoiceActivityDetector::create(energy_vad_settings());
        ASSERT_TRUE(created.has_value()) << created.error();
        vad_.emplace(std::move(*created));
    }

    std::optional<VoiceActivityDetector> vad_;
};

TEST_F(VadChunkPlannerWithDetector, CutsInTheMiddleOfPauses)
{
    // Speech 0.5–3.5, 4.5–7.0, 7.2–11.0 (after a 0.2 s gap, too short to cut at), 12.0–13.5 s.
    auto const signal = bursts(14.0, { { 0.5, 3.5 }, { 4.5, 7.0 }, { 7.2, 11.0 }, { 12.0, 13.5 } });
    auto const spans = detect_speech_spans(signal, *vad_);
    ASSERT_EQ(spans.size(), 4u);
    for (std::size_t i = 1; i < spans.size(); ++i)
        EXPECT_LT(spans[i - 1].end, spans[i].start);

    auto const chunks = plan_chunks(signal, duration_of(signal), 6.0f, *vad_);
    expect_tiles(chunks, signal, 6.0f);
    // The first chunk ends in the middle of the pause 3.5–4.5. The second may reach 10.0, and
    // the only gap before that is too short: a hard cut at the cap. The rest fits in a cap.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_NEAR(chunks[0].end_s, 4.0f, 0.1f);
    EXPECT_NEAR(chunks[1].end_s, chunks[0].end_s + 6.0f, 1.0f / 16000.0f);
    EXPECT_EQ(chunks[2].end_s, duration_of(signal));
}

TEST_F(VadChunkPlannerWithDetector, SilenceIsCutAtEachCap)
{
    // 2.5 caps of silence: [0, cap], [cap, 2 cap], [2 cap, end].
    auto const signal = bursts(10.0, {});
    EXPECT_TRUE(detect_speech_spans(signal, *vad_).empty());
    auto const chunks = plan_chunks(signal, duration_of(signal), 4.0f, *vad_);
    expect_tiles(chunks, signal, 4.0f);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].end_s, 4.0f);
    EXPECT_EQ(chunks[1].end_s, 8.0f);
    EXPECT_EQ(chunks[2].end_s, 10.0f);
}

TEST_F(VadChunkPlannerWithDetector, SpeechLongerThanTheCapIsCutAtTheCap)
{
    auto const signal = bursts(9.0, { { 0.2, 8.8 } });
    auto const chunks = plan_chunks(signal, duration_of(signal), 3.0f, *vad_);
    expect_tiles(chunks, signal, 3.0f);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].end_s, 3.0f);
    EXPECT_EQ(chunks[1].end_s, 6.0f);
}

TEST_F(VadChunkPlannerWithDetector, SamplesPastTheLastWholeWindowEndTheLastChunk)
{
    // Lengths past the last whole window; for 8 s + 8 samples the duration in float seconds
    // times 16000 comes out a sample short, which must not cost the last sample.
    for (const std::size_t extra : { std::size_t { 8 }, std::size_t { 300 }, std::size_t { 511 } }) {
        SCOPED_TRACE(extra);
        auto const signal = bursts(8.0, { { 1.0, 2.0 }, { 5.0, 6.0 } }, extra);
        auto const chunks = plan_chunks(signal, duration_of(signal), 3.0f, *vad_);
        expect_tiles(chunks, signal, 3.0f);
    }
}

TEST_F(VadChunkPlannerWithDetector, NothingOfAnEarlierPlanRemains)
{
    auto const signal = bursts(12.0, { { 0.5, 3.5 }, { 4.5, 7.0 }, { 8.0, 11.0 } });
    auto const first = detect_speech_spans(signal, *vad_);
    // Leave the detector in the middle of a burst with a segment queued.
    auto const other = bursts(6.0, { { 0.5, 2.0 }, { 2.5, 6.0 } });
    for (std::size_t offset = 0; offset + 512 <= other.size(); offset += 512)
        ASSERT_TRUE(vad_->accept_waveform(std::span(other).subspan(offset, 512)).has_value());
    ASSERT_FALSE(vad_->is_empty());

    auto const second = detect_speech_spans(signal, *vad_);
    EXPECT_EQ(second, first);
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t i = 1; i < first.size(); ++i)
        EXPECT_LT(first[i - 1].end, first[i].start);
}

}
