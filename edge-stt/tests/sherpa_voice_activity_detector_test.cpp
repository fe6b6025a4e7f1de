#include "edge-stt/recognizer/loaded_speech_models.h"
#include "edge-stt/sherpa/voice_activity_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

// Runs the detector end to end with energy_vad.onnx, a stand-in for the Silero model with the
// same inputs and outputs whose speech probability is high for a loud tone and low for
// silence (see tests/data/bindings/make_fixtures.py), so segments are predictable.

namespace {

using zarn::stt::sherpa::SileroVadSettings;
using zarn::stt::sherpa::SpeechSegment;
using zarn::stt::sherpa::VoiceActivityDetector;

constexpr int32_t rate_hz = 16000;
constexpr size_t window = 512;

SileroVadSettings settings()
{
    // The settings the recogniser gives the library.
    return zarn::stt::silero_vad_config(ZARN_TEST_DATA_DIR "/bindings/energy_vad.onnx");
}

// Silence with 0.5-amplitude 440 Hz tone bursts over the given sample ranges.
std::vector<float> tone_bursts(size_t count, std::initializer_list<std::pair<size_t, size_t>> bursts)
{
    std::vector<float> samples(count, 0.0f);
    for (auto [from, to] : bursts)
        for (size_t i = from; i < to; ++i)
            samples[i]
                = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate_hz));
    return samples;
}

std::vector<SpeechSegment> drain(VoiceActivityDetector& vad)
{
    std::vector<SpeechSegment> segments;
    while (!vad.is_empty()) {
        auto segment = vad.front();
        EXPECT_TRUE(segment.has_value());
        if (segment)
            segments.push_back(std::move(*segment));
        vad.pop();
    }
    return segments;
}

// Feeds whole windows only, draining after each, then flushes when asked.
std::vector<SpeechSegment> detect(VoiceActivityDetector& vad, std::span<float const> samples, bool flush)
{
    std::vector<SpeechSegment> segments;
    for (size_t offset = 0; offset + window <= samples.size(); offset += window) {
        EXPECT_TRUE(vad.accept_waveform(samples.subspan(offset, window)).has_value());
        for (auto& segment : drain(vad))
            segments.push_back(std::move(segment));
    }
    if (flush) {
        vad.flush();
        for (auto& segment : drain(vad))
            segments.push_back(std::move(segment));
    }
    return segments;
}

// A segment must cover its burst (the detector pads a little on both sides) and hold exactly
// the input samples it says it starts at.
void expect_covers(SpeechSegment const& segment, std::vector<float> const& input, size_t from, size_t to)
{
    ASSERT_GE(segment.start_sample, 0);
    auto const start = static_cast<size_t>(segment.start_sample);
    EXPECT_LE(start, from);
    EXPECT_LT(from - start, 2 * window);
    EXPECT_GE(start + segment.samples.size(), to);
    EXPECT_LT(start + segment.samples.size(), to + 4 * window);
    ASSERT_LE(start + segment.samples.size(), input.size());
    EXPECT_TRUE(std::equal(segment.samples.begin(), segment.samples.end(), input.begin() + start));
}

TEST(SherpaVoiceActivityDetector, FindsEachBurstWithItsSamples)
{
    const std::vector<float> input = tone_bursts(4 * rate_hz, { { 16000, 32000 }, { 48000, 56000 } });
    auto vad = VoiceActivityDetector::create(settings());
    ASSERT_TRUE(vad.has_value()) << vad.error();

    auto const segments = detect(*vad, input, true);
    ASSERT_EQ(segments.size(), 2u);
    expect_covers(segments[0], input, 16000, 32000);
    expect_covers(segments[1], input, 48000, 56000);
}

TEST(SherpaVoiceActivityDetector, OpenSegmentAppearsOnlyAfterFlush)
{
    // The signal ends inside the second burst.
    const std::vector<float> input = tone_bursts(3 * rate_hz, { { 8000, 16000 }, { 32000, 48000 } });
    auto vad = VoiceActivityDetector::create(settings());
    ASSERT_TRUE(vad.has_value()) << vad.error();

    EXPECT_EQ(detect(*vad, input, false).size(), 1u);
    vad->flush();
    auto const flushed = drain(*vad);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_LT(static_cast<size_t>(32000 - flushed[0].start_sample), 2 * window);
}

TEST(SherpaVoiceActivityDetector, ResetStartsCountingAgain)
{
    const std::vector<float> input = tone_bursts(2 * rate_hz, { { 8000, 20000 } });
    auto vad = VoiceActivityDetector::create(settings());
    ASSERT_TRUE(vad.has_value()) << vad.error();

    auto const first = detect(*vad, input, true);
    // Leave something behind that the reset must discard.
    ASSERT_TRUE(vad->accept_waveform(std::span(input).subspan(8192, 5 * window)).has_value());
    vad->reset();
    auto const second = detect(*vad, input, true);

    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].start_sample, first[0].start_sample);
    EXPECT_EQ(second[0].samples, first[0].samples);
}

TEST(SherpaVoiceActivityDetector, EmptyQueueGivesNothingAndPopIsHarmless)
{
    auto vad = VoiceActivityDetector::create(settings());
    ASSERT_TRUE(vad.has_value()) << vad.error();
    EXPECT_TRUE(vad->is_empty());
    EXPECT_FALSE(vad->front().has_value());
    vad->pop();
    EXPECT_TRUE(vad->is_empty());
}

TEST(SherpaVoiceActivityDetector, MissingModelIsAnError)
{
    auto config = settings();
    config.model_path = "/nonexistent/silero_vad.onnx";
    auto vad = VoiceActivityDetector::create(config);
    ASSERT_FALSE(vad.has_value());
    EXPECT_TRUE(vad.error().starts_with("create voice activity detector: ")) << vad.error();
}

}
