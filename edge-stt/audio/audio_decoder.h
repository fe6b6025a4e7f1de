// Turns an audio file into one channel of 32-bit float samples, the first step of every
// transcription: `decode_audio` from the file's bytes in memory, at the file's own rate;
// `decode_file_to_16k` from the file itself, brought to 16 kHz. FFmpeg does the container and
// codec work.
//
// Accepted: containers WAV, MP4/M4A, Matroska/WebM, Ogg, native FLAC, MP3 and ADTS; codecs PCM,
// IMA and Microsoft ADPCM, FLAC, MP3, AAC and Vorbis. Anything else fails at the probe or at
// the decoder, so a file that merely looks like one of these to some other FFmpeg reader (a
// playlist that points at other files, a video) is never opened.
//
// Ownership: the caller owns the bytes; they are read in place and must stay alive for the
// call. The result owns its samples.
//
// Memory: `decode_file_to_16k` reads the file one buffer at a time and resamples each decoded
// frame as it arrives, so it holds the 16 kHz result and little else; `decode_audio` holds the
// caller's bytes and the whole signal at the file's rate.
//
// Threads: both keep no state; any number of threads may call them at once. They block for as
// long as decoding takes, so call them from the blocking pool.
#pragma once

#include "edge-stt/audio/resample.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt {

struct AudioDecodeLimits {
    // Size of the buffer through which FFmpeg reads the in-memory file.
    std::size_t read_buffer_bytes = 64 * 1024;
    // The most 16 kHz samples reserved up front from the container's stated length (three hours):
    // a header that claims far more reserves no more than this, and the result grows past it if
    // the audio really is longer.
    std::size_t max_reserved_output_samples = std::size_t { 16000 } * 60 * 60 * 3;
    // Mono samples at the decoded rate gathered before they go through the resampler together.
    std::size_t resample_block_samples = std::size_t { 1 } << 16;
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
std::expected<DecodedAudio, std::string> decode_audio(
    std::span<const std::byte> bytes, std::string_view file_name, AudioDecodeLimits const& limits = {});

// The samples that decode_audio followed by resample_to_16k give for the file's bytes, exactly,
// read from the file at `path` (its name is the container hint) and resampled frame by frame.
// Errors: "open {path}: {os text}", decode_audio's, and resample_to_16k's.
std::expected<std::vector<float>, std::string> decode_file_to_16k(
    std::filesystem::path const& path, AudioDecodeLimits const& limits = {}, ResampleSettings const& settings = {});

}
