/*
 * Turns decoded frames in one of six sample encodings into mono floats. One switch on the encoding
 * picks the sample type and its converter, a second on the channel count picks a loop of fixed or
 * runtime width, and that loop averages the channels. Both choices are thus made once per call and
 * not once per sample.
 */
#include "edge-stt/audio/mono_mixdown.h"

#include <cstring>

namespace zarn::stt {

namespace {

struct FromU8 {
    // The midpoint 128 becomes silence: 0 gives -1, 128 gives 0 and 255 gives 127 / 128 =
    // 0.9921875.
    float operator()(std::uint8_t v) const { return (static_cast<float>(v) - 128.0f) / 128.0f; }
};
struct FromS16 {
    float operator()(std::int16_t v) const { return static_cast<float>(v) / 32768.0f; }
};
struct FromS32 {
    // A float holds 24 significant bits, so large values round before the division: 2147483647
    // becomes 2147483648.0f and gives exactly 1.
    float operator()(std::int32_t v) const { return static_cast<float>(v) / 2147483648.0f; }
};
struct FromS64 {
    float operator()(std::int64_t v) const { return static_cast<float>(v) / 9223372036854775808.0f; }
};
struct FromFloat {
    float operator()(float v) const { return v; }
};
struct FromDouble {
    float operator()(double v) const { return static_cast<float>(v); }
};

// `Fixed` channels when not 0 (the compiler then unrolls the channel loop and vectorises the
// frame loop; the sums are the same, in the same order), else `count`.
template <typename Sample, typename Convert, std::size_t Fixed>
void mix_down_as(
    std::span<std::uint8_t const* const> planes, std::size_t runtime_count, bool is_planar, std::span<float> out)
{
    const std::size_t count = Fixed != 0 ? Fixed : runtime_count;
    const std::size_t frames = out.size();
    auto const divisor = static_cast<float>(count);
    const Convert convert;
    float* result = out.data();
    if (is_planar) {
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < count; ++c) {
                Sample value;
                // Copying the bytes lets the plane have any alignment and keeps clear of the
                // aliasing rules that a cast to a `Sample` pointer would break.
                std::memcpy(&value, planes[c] + i * sizeof(Sample), sizeof(Sample));
                sum += convert(value);
            }
            // Dividing by the channel count keeps the mean within the range of its inputs: 0.5 and
            // -0.25 give 0.125.
            result[i] = sum / divisor;
        }
    } else {
        std::uint8_t const* data = planes[0];
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < count; ++c) {
                Sample value;
                // Samples of one frame lie side by side: with 2 channels, channel 1 of frame 3 is
                // sample 3 × 2 + 1 = 7 of the plane.
                std::memcpy(&value, data + (i * count + c) * sizeof(Sample), sizeof(Sample));
                sum += convert(value);
            }
            result[i] = sum / divisor;
        }
    }
}

template <typename Sample, typename Convert>
void mix_down_any(std::span<std::uint8_t const* const> planes, std::size_t count, bool is_planar, std::span<float> out)
{
    switch (count) {
    case 1:
        return mix_down_as<Sample, Convert, 1>(planes, count, is_planar, out);
    case 2:
        return mix_down_as<Sample, Convert, 2>(planes, count, is_planar, out);
    // A `Fixed` of 0 selects the runtime count. That count must be at least 1, since with 0 each
    // output would be 0 / 0, which is not a number.
    default:
        return mix_down_as<Sample, Convert, 0>(planes, count, is_planar, out);
    }
}

}

void mix_down(std::span<std::uint8_t const* const> planes, SampleLayout const& layout, std::span<float> out)
{
    const std::size_t count = layout.channels;
    switch (layout.encoding) {
    case SampleEncoding::U8:
        return mix_down_any<std::uint8_t, FromU8>(planes, count, layout.is_planar, out);
    case SampleEncoding::S16:
        return mix_down_any<std::int16_t, FromS16>(planes, count, layout.is_planar, out);
    case SampleEncoding::S32:
        return mix_down_any<std::int32_t, FromS32>(planes, count, layout.is_planar, out);
    case SampleEncoding::S64:
        return mix_down_any<std::int64_t, FromS64>(planes, count, layout.is_planar, out);
    case SampleEncoding::Float:
        return mix_down_any<float, FromFloat>(planes, count, layout.is_planar, out);
    case SampleEncoding::Double:
        return mix_down_any<double, FromDouble>(planes, count, layout.is_planar, out);
    }
}

}
