/*
 * Builds the WAVE header field by field, low byte first whatever the machine's byte order, and can
 * put it in front of the audio.
 */
#include "edge-stt/realtime/pcm_wav.h"

namespace zarn::stt {

namespace {

void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

void put_u16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

}

std::string pcm16_wav_header(std::uint32_t data_bytes, std::uint32_t sample_rate_hz)
{
    std::string header;
    header.reserve(pcm_wav_header_bytes);
    header += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the audio.
    put_u32(header, 36 + data_bytes);
    header += "WAVEfmt ";
    put_u32(header, 16);
    put_u16(header, 1);
    put_u16(header, 1);
    put_u32(header, sample_rate_hz);
    // Bytes per second: one channel of 2-byte samples, so 16000 Hz gives 32000.
    put_u32(header, sample_rate_hz * 2);
    put_u16(header, 2);
    put_u16(header, 16);
    header += "data";
    put_u32(header, data_bytes);
    return header;
}

std::string pcm16_wav(std::string_view pcm, std::uint32_t sample_rate_hz)
{
    std::string wav = pcm16_wav_header(static_cast<std::uint32_t>(pcm.size()), sample_rate_hz);
    wav.reserve(wav.size() + pcm.size());
    wav.append(pcm);
    return wav;
}

}
