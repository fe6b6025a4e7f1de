#include "edge-stt/audio/mono_mixdown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using zarn::stt::mix_down;
using zarn::stt::SampleEncoding;
using zarn::stt::SampleLayout;

// The bytes of `values` as samples of type T, in the machine's order, as a decoder hands them over.
template <typename T>
std::vector<std::uint8_t> bytes_of(std::vector<T> const& values)
{
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

struct Row {
    std::string name;
    SampleLayout layout;
    // One buffer when packed, one per channel when planar.
    std::vector<std::vector<std::uint8_t>> planes;
    std::vector<float> expected;
};

TEST(MonoMixdown, EveryEncodingAndLayoutGivesTheChannelMean)
{
    using E = SampleEncoding;
    const std::vector<Row> rows = {
        // Each encoding's extremes and zero, one channel: the scale maps the full range to [-1, 1).
        { "u8", { E::U8, 1, false }, { bytes_of<std::uint8_t>({ 0, 128, 255, 192 }) },
            { -1.0f, 0.0f, 127.0f / 128.0f, 0.5f } },
        { "s16", { E::S16, 1, false }, { bytes_of<std::int16_t>({ -32768, 0, 32767, 16384 }) },
            { -1.0f, 0.0f, 32767.0f / 32768.0f, 0.5f } },
        { "s32", { E::S32, 1, false },
            { bytes_of<std::int32_t>({ std::numeric_limits<std::int32_t>::min(), 0, 1 << 30 }) },
            { -1.0f, 0.0f, 0.5f } },
        { "s64", { E::S64, 1, false },
            { bytes_of<std::int64_t>({ std::numeric_limits<std::int64_t>::min(), 0, std::int64_t { 1 } << 62 }) },
            { -1.0f, 0.0f, 0.5f } },
        { "float", { E::Float, 1, false }, { bytes_of<float>({ -1.5f, 0.25f, 2.0f }) }, { -1.5f, 0.25f, 2.0f } },
        { "double", { E::Double, 1, false }, { bytes_of<double>({ 0.1, -0.75 }) },
            { static_cast<float>(0.1), -0.75f } },

        // Several channels: packed frames interleave, planar ones sit in a plane each; both give
        // the sum of the converted samples over the channel count.
        { "s16 packed stereo", { E::S16, 2, false }, { bytes_of<std::int16_t>({ 16384, -16384, 32767, 32767 }) },
            { 0.0f, 32767.0f / 32768.0f } },
        { "s16 planar stereo", { E::S16, 2, true },
            { bytes_of<std::int16_t>({ 16384, 32767 }), bytes_of<std::int16_t>({ -16384, 32767 }) },
            { 0.0f, 32767.0f / 32768.0f } },
        { "float planar three channels", { E::Float, 3, true },
            { bytes_of<float>({ 0.3f }), bytes_of<float>({ 0.6f }), bytes_of<float>({ 0.9f }) },
            { (0.3f + 0.6f + 0.9f) / 3.0f } },
        { "u8 packed stereo", { E::U8, 2, false }, { bytes_of<std::uint8_t>({ 0, 255, 128, 128 }) },
            { (-1.0f + 127.0f / 128.0f) / 2.0f, 0.0f } },
        { "double planar stereo", { E::Double, 2, true }, { bytes_of<double>({ 1.0 }), bytes_of<double>({ -0.5 }) },
            { 0.25f } },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t const*> planes;
        for (auto const& plane : row.planes)
            planes.push_back(plane.data());
        // One slot past the frames: the mix must write exactly as many samples as asked for.
        std::vector<float> out(row.expected.size() + 1, 42.0f);
        mix_down(planes, row.layout, std::span(out.data(), row.expected.size()));
        for (std::size_t i = 0; i < row.expected.size(); ++i)
            EXPECT_EQ(out[i], row.expected[i]) << "frame " << i;
        EXPECT_EQ(out.back(), 42.0f);
    }
}

}
