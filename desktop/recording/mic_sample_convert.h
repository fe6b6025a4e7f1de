// The per-frame conversions of the capture paths, shared by the microphone recorder, the
// system-audio capture and their benchmarks. Templates so that the capture callbacks run them
// without an indirect call per sample.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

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
// divide by 2 as a multiplication (exact for a power of two).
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
    if (std::isnan(value))
        return 0;
    if (value < -1.0f)
        value = -1.0f;
    if (value > 1.0f)
        value = 1.0f;
    float scaled = value * 32767.0f;
    if (scaled < -32768.0f)
        scaled = -32768.0f;
    if (scaled > 32767.0f)
        scaled = 32767.0f;
    return static_cast<std::int16_t>(scaled);
}

template <platform::audio::SampleFormat Format, std::size_t Channels, typename Out>
void system_mono_frames_of(std::size_t channels, std::span<const std::byte> buffer, Out& out)
{
    constexpr std::size_t sample_bytes = Format == platform::audio::SampleFormat::F32 ? 4 : 2;
    const std::size_t frame_bytes = (Channels == 0 ? channels : Channels) * sample_bytes;
    const std::size_t frames = buffer.size() / frame_bytes;
    std::byte const* at = buffer.data();
    for (std::size_t f = 0; f < frames; ++f, at += frame_bytes)
        out(system_mono_frame<Format, Channels>(at, channels));
}

// System audio: each whole frame's mono value (system_mono_frame), in order.
template <typename Out>
void system_mono_frames(
    platform::audio::SampleFormat format, std::uint16_t channels, std::span<const std::byte> buffer, Out&& out)
{
    using platform::audio::SampleFormat;
    const std::size_t c = channels == 0 ? 1 : channels;
    if (format == SampleFormat::F32) {
        if (c == 2)
            system_mono_frames_of<SampleFormat::F32, 2>(c, buffer, out);
        else if (c == 1)
            system_mono_frames_of<SampleFormat::F32, 1>(c, buffer, out);
        else
            system_mono_frames_of<SampleFormat::F32, 0>(c, buffer, out);
    } else if (format == SampleFormat::I16) {
        if (c == 2)
            system_mono_frames_of<SampleFormat::I16, 2>(c, buffer, out);
        else if (c == 1)
            system_mono_frames_of<SampleFormat::I16, 1>(c, buffer, out);
        else
            system_mono_frames_of<SampleFormat::I16, 0>(c, buffer, out);
    }
}

}
