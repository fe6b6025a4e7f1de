// The canonical 44-byte WAVE header in front of raw 16-bit little-endian mono PCM, the form a
// realtime session's audio is written in. The bytes are taken as they are, an odd count included.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::stt {

inline constexpr std::size_t pcm_wav_header_bytes = 44;

// The header alone, for `data_bytes` bytes of audio at `sample_rate_hz`.
std::string pcm16_wav_header(std::uint32_t data_bytes, std::uint32_t sample_rate_hz);

// Header and audio in one buffer.
std::string pcm16_wav(std::string_view pcm, std::uint32_t sample_rate_hz);

}
