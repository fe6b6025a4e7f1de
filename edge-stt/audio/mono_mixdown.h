// One mono float sample per frame of decoded audio: each channel's sample converted to float, the
// converted samples summed in channel order and divided by the channel count.
//
// Conversions: unsigned 8-bit centred and scaled to [-1, 1), signed integers divided by
// 2^(bits - 1), floats kept, doubles narrowed. Samples are read in the machine's byte order, as
// decoders hand them over.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarn::stt {

enum class SampleEncoding { U8, S16, S32, S64, Float, Double };

struct SampleLayout {
    SampleEncoding encoding = SampleEncoding::S16;
    // At least 1.
    std::size_t channels = 1;
    // Planar: one plane per channel. Packed: the channels interleaved in the first plane.
    bool is_planar = false;
};

// Writes `out.size()` mono samples from the first `out.size()` frames of `planes` (one plane per
// channel when planar, else one plane). The caller guarantees the planes hold that many frames.
void mix_down(std::span<std::uint8_t const* const> planes, SampleLayout const& layout, std::span<float> out);

}
