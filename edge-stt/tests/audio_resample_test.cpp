/*
 * Resamples generated sine waves to 16 kHz and checks the result by its length, its frequency and
 * its level, since exact sample values would depend on the filter. The measurements come from the
 * shared tone helpers, which look at the middle half of the signal. Input that is already at 16
 * kHz is compared exactly, and unusable rates must come back as an error text.
 */
#include "edge-stt/audio/resample.h"

#include <gtest/gtest.h>

#include "edge-stt/tests/audio_tone_support.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using zarn::stt::test_support::middle_frequency_hz;
using zarn::stt::test_support::middle_rms;

using zarn::stt::resample_to_16k;

// The phase starts at zero, and `amplitude` is the peak, so the default 0.5 has a root mean square
// of about 0.354.
std::vector<float> sine(std::uint32_t rate_hz, std::size_t count, double frequency_hz, double amplitude = 0.5)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / rate_hz));
    return samples;
}

TEST(AudioResample, SixteenKilohertzIsReturnedAsItIs)
{
    std::vector<float> samples = sine(16000, 1001, 440.0);
    const std::vector<float> copy = samples;
    // Taken before the move, since `samples` must not be relied on afterwards.
    float const* data = samples.data();
    auto out = resample_to_16k(std::move(samples), 16000);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, copy);
    // Moved through, not copied.
    EXPECT_EQ(out->data(), data);
}

TEST(AudioResample, ToneKeepsItsPitchAndLevelAtEachRate)
{
    struct Row {
        std::uint32_t rate_hz;
        double tone_hz;
    };
    const Row rows[] = { { 48000, 440.0 }, { 44100, 440.0 }, { 22050, 1000.0 }, { 8000, 440.0 }, { 11025, 3000.0 },
        { 96000, 5000.0 }, { 16001, 440.0 } };
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate_hz << " Hz, tone " << row.tone_hz);
        // The extra 7 samples make the rounding matter: at 48 kHz, 96007 samples correspond to
        // 32002.33, so 32003 must come out.
        const std::size_t count = row.rate_hz * 2 + 7; // two seconds and a little
        auto out = resample_to_16k(sine(row.rate_hz, count, row.tone_hz), row.rate_hz);
        ASSERT_TRUE(out.has_value()) << out.error();
        // Every sample comes out: ceil(count × 16000 / rate).
        auto const expected_count
            = static_cast<std::size_t>((std::uint64_t { count } * 16000 + row.rate_hz - 1) / row.rate_hz);
        EXPECT_EQ(out->size(), expected_count);
        EXPECT_NEAR(middle_frequency_hz(*out, 16000.0), row.tone_hz, row.tone_hz * 0.01);
        EXPECT_NEAR(middle_rms(*out), 0.5 / std::numbers::sqrt2, 0.01);
    }
}

TEST(AudioResample, CutoffRemovesWhatSixteenKilohertzCannotHold)
{
    // The cutoff is 0.495 × the lower rate: 7920 Hz from 48 kHz. A 6 kHz tone passes; a 10 kHz
    // tone, which would fold back to 6 kHz, is filtered out.
    auto passed = resample_to_16k(sine(48000, 48000, 6000.0), 48000);
    auto removed = resample_to_16k(sine(48000, 48000, 10000.0), 48000);
    ASSERT_TRUE(passed.has_value()) << passed.error();
    ASSERT_TRUE(removed.has_value()) << removed.error();
    // An untouched tone would measure about 0.354, so the first limit allows a small loss, while
    // the second demands a drop of some 31 dB.
    EXPECT_GT(middle_rms(*passed), 0.3);
    EXPECT_LT(middle_rms(*removed), 0.01);
}

TEST(AudioResample, EmptySignalStaysEmpty)
{
    // A rate other than 16 kHz keeps this apart from the pass-through case.
    auto out = resample_to_16k({}, 44100);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->empty());
}

TEST(AudioResample, RefusedRatesAreNamed)
{
    // Zero, the first value too large for a signed 32-bit integer, and the unsigned maximum. The
    // signal is not empty, so the refusal can only come from the rate.
    for (const std::uint32_t rate : { 0u, 2'147'483'648u, 4'294'967'295u }) {
        SCOPED_TRACE(rate);
        auto out = resample_to_16k(std::vector<float>(100, 0.1f), rate);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), "unsupported source sample rate: " + std::to_string(rate));
    }
}

}
