// The per-frame conversions of the capture paths, shared by the microphone recorder, the
// system-audio capture and their benchmarks. Templates so that the capture callbacks run them
// without an indirect call per sample.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/audio/capture_facility.h"

namespace zarn::desktop::recording::detail {

inline float load_f32(std::byte const* at)
{
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline std::uint16_t load_u16(std::byte const* at)
{
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(at[0]) | (std::to_integer<unsigned>(at[1]) << 8));
}

inline std::int16_t mic_f32(float value)
{
    if (std::isnan(value))
        return 0;
    float scaled = value * 32768.0f;
    if (scaled < -32768.0f)
        scaled = -32768.0f;
    if (scaled > 32767.0f)
        scaled = 32767.0f;
    return static_cast<std::int16_t>(scaled);
}

inline std::int32_t mic_sample(platform::audio::SampleFormat format, std::byte const* at)
{
    using platform::audio::SampleFormat;
    switch (format) {
    case SampleFormat::F32:
        return mic_f32(load_f32(at));
    case SampleFormat::I16:
        return static_cast<std::int16_t>(load_u16(at));
    case SampleFormat::U16:
        return static_cast<std::int32_t>(load_u16(at)) - 32768;
    case SampleFormat::U8:
        return (static_cast<std::int32_t>(std::to_integer<unsigned>(at[0])) - 128) * 256;
    case SampleFormat::Other:
        break;
    }
    return 0;
}

// Microphone: each whole frame's integer channel mean (truncating toward zero), clamped; zeros
// when muted. Samples of a trailing partial frame are dropped.
template <typename Out>
void mic_mono_frames(platform::audio::SampleFormat format, std::uint16_t channels, std::span<const std::byte> buffer,
    bool muted, Out&& out)
{
    const std::size_t c = channels == 0 ? 1 : channels;
    const std::size_t sample_bytes = platform::audio::sample_format_bytes(format);
    if (sample_bytes == 0)
        return;
    const std::size_t frame_bytes = c * sample_bytes;
    const std::size_t frames = buffer.size() / frame_bytes;
    std::byte const* at = buffer.data();
    for (std::size_t f = 0; f < frames; ++f, at += frame_bytes) {
        if (muted) {
            out(std::int16_t { 0 });
            continue;
        }
        std::int32_t sum = 0;
        for (std::size_t k = 0; k < c; ++k)
            sum += mic_sample(format, at + k * sample_bytes);
        std::int32_t mono = sum / static_cast<std::int32_t>(c);
        if (mono < -32768)
            mono = -32768;
        if (mono > 32767)
            mono = 32767;
        out(static_cast<std::int16_t>(mono));
    }
}

// One system-audio frame: the channel values in [-1, 1] (f32 as is, i16 × 2^-15) summed in single
// precision, averaged, clamped, × 32767, truncated; NaN gives 0. Channels and format as template
// arguments where they are known, so that the common layouts run without a branch per sample and
// divide by 2 as a multiplication (exact for a power of two). Selects instead of branches, so that a
// block of frames runs as straight-line code.
template <platform::audio::SampleFormat Format, std::size_t Channels>
std::int16_t system_mono_frame(std::byte const* at, std::size_t channels)
{
    using platform::audio::SampleFormat;
    std::size_t const c = Channels == 0 ? channels : Channels;
    constexpr std::size_t sample_bytes = Format == SampleFormat::F32 ? 4 : 2;
    float sum = 0.0f;
    for (std::size_t k = 0; k < c; ++k) {
        std::byte const* sample = at + k * sample_bytes;
        if constexpr (Format == SampleFormat::F32)
            sum += load_f32(sample);
        else
            sum += static_cast<float>(static_cast<std::int16_t>(load_u16(sample))) * (1.0f / 32768.0f);
    }
    float value = sum / static_cast<float>(c);
    value = std::isnan(value) ? 0.0f : value;
    value = value < -1.0f ? -1.0f : value;
    value = value > 1.0f ? 1.0f : value;
    // |value| <= 1, so the product lies within [-32767, 32767]: no clamp needed.
    return static_cast<std::int16_t>(value * 32767.0f);
}

// Calls body.template operator()<Format, Channels>() for the layout: the common ones (mono and
// stereo, f32 and i16) with the channel count fixed, others with Channels 0. Formats other than
// f32 and i16 call nothing.
template <typename Body>
void with_system_layout(platform::audio::SampleFormat format, std::size_t channels, Body&& body)
{
    using platform::audio::SampleFormat;
    if (format == SampleFormat::F32) {
        if (channels == 2)
            body.template operator()<SampleFormat::F32, 2>();
        else if (channels == 1)
            body.template operator()<SampleFormat::F32, 1>();
        else
            body.template operator()<SampleFormat::F32, 0>();
    } else if (format == SampleFormat::I16) {
        if (channels == 2)
            body.template operator()<SampleFormat::I16, 2>();
        else if (channels == 1)
            body.template operator()<SampleFormat::I16, 1>();
        else
            body.template operator()<SampleFormat::I16, 0>();
    }
}

// System audio, a whole buffer at once: `out` becomes the mono value (system_mono_frame) of each
// whole frame, in order.
inline void system_mono_block(platform::audio::SampleFormat format, std::uint16_t channels,
    std::span<const std::byte> buffer, std::vector<std::int16_t>& out)
{
    std::size_t const c = channels == 0 ? 1 : channels;
    out.clear();
    with_system_layout(format, c, [&]<platform::audio::SampleFormat Format, std::size_t Channels>() {
        constexpr std::size_t sample_bytes = Format == platform::audio::SampleFormat::F32 ? 4 : 2;
        std::size_t const frame_bytes = c * sample_bytes;
        std::size_t const frames = buffer.size() / frame_bytes;
        out.resize(frames);
        std::byte const* in = buffer.data();
        std::int16_t* mono = out.data();
        for (std::size_t f = 0; f < frames; ++f)
            mono[f] = system_mono_frame<Format, Channels>(in + f * frame_bytes, c);
    });
}

// Microphone, a whole buffer at once: `out` becomes mic_mono_frames' values.
inline void mic_mono_block(platform::audio::SampleFormat format, std::uint16_t channels,
    std::span<const std::byte> buffer, bool muted, std::vector<std::int16_t>& out)
{
    std::size_t const c = channels == 0 ? 1 : channels;
    std::size_t const sample_bytes = platform::audio::sample_format_bytes(format);
    out.resize(sample_bytes == 0 ? 0 : buffer.size() / (c * sample_bytes));
    std::int16_t* at = out.data();
    mic_mono_frames(format, channels, buffer, muted, [&](std::int16_t mono) { *at++ = mono; });
}

}
