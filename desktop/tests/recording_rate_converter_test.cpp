#include "desktop/recording/rate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace zarn::desktop::recording {
namespace {

std::vector<std::int16_t> convert(std::uint32_t rate, std::vector<std::int16_t> const& input)
{
    RateConverter converter(rate);
    std::vector<std::int16_t> output;
    for (std::int16_t v : input)
        converter.push(v, [&](std::int16_t out) { output.push_back(out); });
    return output;
}

std::vector<std::int16_t> tone(double frequency, std::uint32_t rate, double seconds)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * frequency * i / rate)));
    return samples;
}

// Power of one frequency (Goertzel), normalised by length.
double goertzel(std::vector<std::int16_t> const& samples, double frequency, double rate)
{
    double const coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0;
    for (std::int16_t x : samples) {
        double const s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / static_cast<double>(samples.size());
}

TEST(RecordingRateConverter, SixteenKilohertzPassesThrough)
{
    RateConverter converter(16000);
    EXPECT_EQ(converter.mode(), RateConverter::Mode::PassThrough);
    EXPECT_EQ(convert(16000, { 1, -2, 32767, -32768 }), (std::vector<std::int16_t> { 1, -2, 32767, -32768 }));
}

TEST(RecordingRateConverter, FortyEightKilohertzAveragesBoxesOfThree)
{
    EXPECT_EQ(convert(48000, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }), (std::vector<std::int16_t> { 2, 5, 8 }));
}

// The box mean is computed in integers; it must equal the mean rounded in double precision, half
// away from zero, for every sum a box of 2 to 12 samples can have (all of them, ties, both ends).
TEST(RecordingRateConverter, IntegerBoxMeansEqualTheRoundedQuotientForEverySum)
{
    for (std::int64_t const count : { 2, 3, 4, 5, 6, 12 }) {
        RateConverter converter(static_cast<std::uint32_t>(count * 16000));
        std::int64_t mismatches = 0;
        std::int64_t first_mismatch = 0;
        for (std::int64_t sum = -32768 * count; sum <= 32767 * count; ++sum) {
            // count samples in range with this sum: the quotient, and the remainder spread by ones.
            std::int64_t const base = sum / count;
            std::int64_t const rest = sum - base * count;
            std::int16_t got = 0;
            for (std::int64_t i = 0; i < count; ++i) {
                std::int64_t const extra = i < std::abs(rest) ? (rest < 0 ? -1 : 1) : 0;
                converter.push(static_cast<std::int16_t>(base + extra), [&](std::int16_t out) { got = out; });
            }
            double const expected
                = std::clamp(std::round(static_cast<double>(sum) / static_cast<double>(count)), -32768.0, 32767.0);
            if (got != static_cast<std::int16_t>(expected) && mismatches++ == 0)
                first_mismatch = sum;
        }
        EXPECT_EQ(mismatches, 0) << "boxes of " << count << ", first at sum " << first_mismatch;
    }
}

TEST(RecordingRateConverter, FortyFourPointOneKilohertzBoxesHoldThreeOrTwo)
{
    // step 2.75625: boxes close at input counts 3, 6, 9, 12, 14; the last box (12, 13) averages 12.5,
    // rounded away from zero.
    std::vector<std::int16_t> input;
    for (int i = 0; i < 14; ++i)
        input.push_back(static_cast<std::int16_t>(i));
    EXPECT_EQ(convert(44100, input), (std::vector<std::int16_t> { 1, 4, 7, 10, 13 }));
    for (auto& v : input)
        v = static_cast<std::int16_t>(-v);
    EXPECT_EQ(convert(44100, input), (std::vector<std::int16_t> { -1, -4, -7, -10, -13 }));
}

TEST(RecordingRateConverter, EightKilohertzInterpolatesAfterTheFirstSample)
{
    // The first input writes nothing, the second writes the first value and the midpoint, and so on.
    EXPECT_EQ(convert(8000, { 100 }), (std::vector<std::int16_t> {}));
    EXPECT_EQ(convert(8000, { 100, 201, 300 }), (std::vector<std::int16_t> { 100, 151, 201, 251 }));
}

TEST(RecordingRateConverter, StateCarriesAcrossBuffers)
{
    RateConverter converter(48000);
    std::vector<std::int16_t> output;
    auto write = [&](std::int16_t out) { output.push_back(out); };
    converter.push(3, write);
    converter.push(3, write);
    EXPECT_TRUE(output.empty());
    converter.push(6, write);
    EXPECT_EQ(output, (std::vector<std::int16_t> { 4 }));
}

// The capture paths convert whole packets: any split of a stream into blocks gives exactly the
// samples of one push at a time, state carried across the blocks, for every kind of rate.
TEST(RecordingRateConverter, BlocksGiveTheSamplesOfOnePushAtATime)
{
    std::vector<std::int16_t> input = tone(997.0, 48000, 0.5);
    for (std::size_t i = 0; i < input.size(); i += 7)
        input[i] = static_cast<std::int16_t>(i % 2 == 0 ? 32767 : -32768);
    for (std::uint32_t const rate : { 8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 96000u }) {
        std::vector<std::int16_t> const expected = convert(rate, input);
        for (std::size_t const block : { 1u, 2u, 3u, 479u, 480u, 1024u, 4410u, 100000u }) {
            RateConverter converter(rate);
            std::vector<std::int16_t> got;
            // Blocks of varying length, an empty one among them.
            for (std::size_t at = 0, n = 0; at < input.size(); ++n) {
                std::size_t const length = std::min(n % 5 == 4 ? 0 : block + n % 3, input.size() - at);
                converter.push_block(std::span(input).subspan(at, length), got);
                at += length;
            }
            EXPECT_EQ(got, expected) << rate << " Hz in blocks of " << block;
        }
    }
}

TEST(RecordingRateConverter, KnownToneKeepsItsLengthAndFrequency)
{
    for (std::uint32_t rate : { 44100u, 48000u, 22050u, 8000u }) {
        SCOPED_TRACE(rate);
        auto output = convert(rate, tone(1000.0, rate, 1.0));
        EXPECT_NEAR(static_cast<double>(output.size()), 16000.0, 2.0);
        // Zero crossings: two per period.
        int crossings = 0;
        for (std::size_t i = 1; i < output.size(); ++i)
            crossings += (output[i - 1] < 0) != (output[i] < 0);
        EXPECT_NEAR(crossings / 2.0, 1000.0, 3.0);
        // The tone stays at 1 kHz: far more power there than at neighbouring frequencies.
        double const at_tone = goertzel(output, 1000.0, 16000.0);
        EXPECT_GT(at_tone, 100.0 * goertzel(output, 1500.0, 16000.0));
        EXPECT_GT(at_tone, 100.0 * goertzel(output, 3000.0, 16000.0));
    }
}

}
}
