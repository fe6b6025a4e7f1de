/*
 * Runs generated sine tones through LinearResampler and checks output length, signal shape,
 * chunked against whole input, and refused settings. Most tests go through resample_whole, which
 * makes a new resampler per call, so no filter state passes between signals. The chunk test keeps
 * one resampler across calls and uses the whole-signal result as its reference.
 */
#include "edge-stt/sherpa/linear_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using zarn::stt::sherpa::InputEnd;
using zarn::stt::sherpa::LinearResampler;

// Phase depends on i / rate_hz and starts at zero, so tones made at two rates line up in time:
// sample 100 at 16 kHz and sample 300 at 48 kHz have the same value. This lets a generated tone
// serve as the reference for a resampled one.
std::vector<float> sine(int32_t rate_hz, size_t count, double frequency_hz = 440.0, double amplitude = 0.5)
{
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / rate_hz));
    return samples;
}

// Largest difference between two signals over [from, to).
float max_difference(std::vector<float> const& a, std::vector<float> const& b, size_t from, size_t to)
{
    // Both signals must hold at least `to` samples, as nothing here checks bounds; callers assert
    // the sizes first. An empty range gives 0.
    float largest = 0.0f;
    for (size_t i = from; i < to; ++i)
        largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

std::vector<float> resample_whole(int32_t in_hz, int32_t out_hz, std::vector<float> const& input)
{
    auto resampler = LinearResampler::create(in_hz, out_hz, 0.0f, 0);
    EXPECT_TRUE(resampler.has_value()) << resampler.error();
    // ASSERT macros need a void function, so failures are recorded with EXPECT and an empty vector
    // goes back, which then fails the caller's size check.
    if (!resampler)
        return {};
    auto output = resampler->resample(input, InputEnd::Last);
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(std::vector<float> {});
}

TEST(SherpaLinearResampler, OutputLengthIsTheRoundedUpRatio)
{
    struct Row {
        int32_t in_hz;
        int32_t out_hz;
        size_t in_count;
        size_t out_count;
    };
    // The count is in_count * out_hz / in_hz rounded up: 1000 samples from 48000 to 16000 give
    // 333.3, so 334, and 999 from 44100 give 362.4, so 363.
    const Row rows[] = {
        { 48000, 16000, 48000, 16000 },
        { 48000, 16000, 1000, 334 },
        { 44100, 16000, 999, 363 },
        { 8000, 16000, 800, 1600 },
        { 16000, 44100, 160, 441 },
        { 16000, 16000, 123, 123 },
        // Longer than the wrapper's internal chunk of 2^22 samples: the split must not show.
        { 48000, 16000, (size_t { 1 } << 22) + 1000, 1398435 },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.in_hz << " -> " << row.out_hz << ", " << row.in_count);
        EXPECT_EQ(resample_whole(row.in_hz, row.out_hz, sine(row.in_hz, row.in_count)).size(), row.out_count);
    }
}

TEST(SherpaLinearResampler, SineSurvivesARoundTrip)
{
    // 0.5 s of a 0.5-amplitude 440 Hz tone, 16 kHz up to 48 kHz and back.
    const std::vector<float> original = sine(16000, 8000);
    const std::vector<float> up = resample_whole(16000, 48000, original);
    ASSERT_EQ(up.size(), 24000u);
    EXPECT_NEAR(*std::max_element(up.begin(), up.end()), 0.5f, 0.01f);
    // Leaves out 200 samples at each end, where the filter lacks neighbours on one side.
    EXPECT_LT(max_difference(up, sine(48000, 24000), 200, 23800), 0.01f);

    const std::vector<float> back = resample_whole(48000, 16000, up);
    ASSERT_EQ(back.size(), original.size());
    // The filter's edges are not a fair comparison; the middle must match the original.
    EXPECT_LT(max_difference(back, original, 100, 7900), 0.01f);
}

TEST(SherpaLinearResampler, ChunksGiveTheSameOutputAsOneCall)
{
    const std::vector<float> input = sine(44100, 10000);
    const std::vector<float> whole = resample_whole(44100, 16000, input);

    auto resampler = LinearResampler::create(44100, 16000, 0.0f, 0);
    ASSERT_TRUE(resampler.has_value()) << resampler.error();
    std::vector<float> chunked;
    const std::span<float const> all(input);
    // The counts 7, 4000 and 5993 add up to 10000. The last step passes no samples, only
    // InputEnd::Last, so the held-back tail must come out even for empty input; subspan allows an
    // offset equal to the size.
    for (auto [from, count, end] : { std::tuple { size_t { 0 }, size_t { 7 }, InputEnd::More },
             std::tuple { size_t { 7 }, size_t { 4000 }, InputEnd::More },
             std::tuple { size_t { 4007 }, size_t { 5993 }, InputEnd::More },
             std::tuple { size_t { 10000 }, size_t { 0 }, InputEnd::Last } }) {
        auto out = resampler->resample(all.subspan(from, count), end);
        ASSERT_TRUE(out.has_value()) << out.error();
        chunked.insert(chunked.end(), out->begin(), out->end());
    }
    ASSERT_EQ(chunked.size(), whole.size());
    EXPECT_LT(max_difference(chunked, whole, 0, whole.size()), 1e-6f);
}

TEST(SherpaLinearResampler, RefusedSettingsAreAnError)
{
    struct Row {
        int32_t in_hz;
        int32_t out_hz;
        int32_t num_zeros;
    };
    // Each row has one bad value: a zero input rate, a negative output rate, then a negative
    // num_zeros. Zero for the latter is accepted, as the other tests pass it.
    for (Row const& row : { Row { 0, 16000, 6 }, Row { 48000, -1, 6 }, Row { 48000, 16000, -1 } }) {
        SCOPED_TRACE(testing::Message() << row.in_hz << " " << row.out_hz << " " << row.num_zeros);
        auto resampler = LinearResampler::create(row.in_hz, row.out_hz, 0.0f, row.num_zeros);
        ASSERT_FALSE(resampler.has_value());
        EXPECT_TRUE(resampler.error().starts_with("create linear resampler: ")) << resampler.error();
    }
}

}
