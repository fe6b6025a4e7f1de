// Turns the bytes of an audio file into one channel of 32-bit float samples at the file's own
// rate, the first step of every transcription. FFmpeg does the container and codec work.
//
// Accepted: containers WAV, MP4/M4A, Matroska/WebM, Ogg, native FLAC, MP3 and ADTS; codecs PCM,
// IMA and Microsoft ADPCM, FLAC, MP3, AAC and Vorbis. Anything else fails at the probe or at
// the decoder, so a file that merely looks like one of these to some other FFmpeg reader (a
// playlist that points at other files, a video) is never opened.
//
// Ownership: the caller owns the bytes; they are read in place and must stay alive for the
// call. The result owns its samples.
//
// Threads: `decode_audio` keeps no state; any number of threads may call it at once. It blocks
// for as long as decoding takes, so call it from the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt {

struct AudioDecodeLimits {
    // Size of the buffer through which FFmpeg reads the in-memory file.
    std::size_t read_buffer_bytes = 64 * 1024;
};

struct DecodedAudio {
    // Mono, nominally in [-1, 1]: every frame is the mean of its channels.
    std::vector<float> samples;
    // The decoded track's rate.
    std::uint32_t sample_rate_hz = 0;
};

// Decodes the whole file. `file_name` is only a hint for recognising the container: its
// extension, when it has one and it is valid UTF-8, tips the probe; the content decides.
// Packets with malformed data are dropped and the rest of the file is still used.
// Errors: "probe audio: …", "no default audio track", "unknown sample rate", "make decoder: …",
// "read packet: …", "decode packet: …", "decoded audio has no channels", "decoded zero samples".
std::expected<DecodedAudio, std::string> decode_audio(std::span<const std::byte> bytes,
                                                      std::string_view file_name,
                                                      const AudioDecodeLimits& limits = {});

}
