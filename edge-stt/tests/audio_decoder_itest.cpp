#include "edge-stt/audio/audio_decoder.h"

#include "common/process/run_to_completion.h"
#include "edge-stt/audio/resample.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include "edge-stt/tests/audio_tone_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Real encoders make the compressed fixtures at test time (ffmpeg, sox), each from a known
// tone: 440 Hz at amplitude 0.5 for two seconds. After decoding and resampling the tone must
// still be there: length, pitch from the zero crossings, level from the RMS.

namespace {

using zarn::stt::test_support::middle_frequency_hz;
using zarn::stt::test_support::middle_rms;

using zarn::common::process::run_to_completion;
using zarn::common::process::SpawnOptions;
using zarn::stt::decode_audio;
using zarn::stt::DecodedAudio;
using zarn::stt::resample_to_16k;
using zarn::test::TempFolder;

constexpr double tone_hz = 440.0;
constexpr double tone_rms = 0.5 / 1.4142135623730951;
constexpr double tone_seconds = 2.0;
const std::string tone = "0.5*sin(2*PI*440*t)";

// Runs a tool to completion; fails the test with its output when it does not succeed.
void run_tool(std::string const& program, std::vector<std::string> arguments)
{
    auto run = run_to_completion(SpawnOptions { .program = program, .arguments = std::move(arguments) },
        { .time_limit = std::chrono::milliseconds(30'000) });
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->status.success()) << program << ": " << run->status.text() << "\n" << run->stderr_bytes;
}

// Encodes the tone with ffmpeg: `channels` is ffmpeg's expression list ("a|b" for stereo).
void ffmpeg_tone(std::filesystem::path const& out, int rate_hz, std::string const& channels,
    std::vector<std::string> codec_arguments)
{
    std::vector<std::string> arguments = { "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "aevalsrc=" + channels + ":s=" + std::to_string(rate_hz) + ":d=" + std::to_string(tone_seconds) };
    arguments.insert(arguments.end(), codec_arguments.begin(), codec_arguments.end());
    arguments.push_back(out.string());
    run_tool("ffmpeg", std::move(arguments));
}

std::expected<DecodedAudio, std::string> decode_file(std::filesystem::path const& path, std::string_view name)
{
    const std::string bytes = zarn::test::read_file(path);
    return decode_audio(std::as_bytes(std::span(bytes.data(), bytes.size())), name);
}

void expect_same_samples(
    std::expected<std::vector<float>, std::string> const& streamed, std::vector<float> const& whole)
{
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    ASSERT_EQ(streamed->size(), whole.size());
    EXPECT_EQ(std::memcmp(streamed->data(), whole.data(), whole.size() * sizeof(float)), 0);
}

// Decodes, checks the decoded rate, resamples to 16 kHz and checks the tone.
void expect_tone(std::filesystem::path const& path, std::string_view name, std::uint32_t rate_hz)
{
    auto decoded = decode_file(path, name);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate_hz, rate_hz);
    // Lossy codecs add up to a few frames of priming and padding.
    EXPECT_NEAR(static_cast<double>(decoded->samples.size()) / rate_hz, tone_seconds, 0.08);
    EXPECT_NEAR(middle_frequency_hz(decoded->samples, rate_hz), tone_hz, tone_hz * 0.01);

    auto resampled = resample_to_16k(std::move(decoded->samples), decoded->sample_rate_hz);
    ASSERT_TRUE(resampled.has_value()) << resampled.error();
    EXPECT_NEAR(static_cast<double>(resampled->size()) / 16000.0, tone_seconds, 0.08);
    EXPECT_NEAR(middle_frequency_hz(*resampled, 16000.0), tone_hz, tone_hz * 0.01);
    EXPECT_NEAR(middle_rms(*resampled), tone_rms, tone_rms * 0.05);

    // Read from the file and resampled frame by frame, the samples are the same to the bit.
    if (path.filename() == name)
        expect_same_samples(zarn::stt::decode_file_to_16k(path), *resampled);
}

class AudioDecoderWithEncoders : public testing::Test {
protected:
    TempFolder folder_ { "zarn-audio-decoder" };
};

TEST_F(AudioDecoderWithEncoders, EveryAcceptedFormatGivesBackTheTone)
{
    struct Row {
        char const* file_name;
        int rate_hz;
        std::vector<std::string> codec_arguments;
        bool is_stereo = false;
    };
    const Row rows[] = {
        { "pcm_44k.wav", 44100, { "-c:a", "pcm_s16le" } },
        { "pcm_f32_stereo_48k.wav", 48000, { "-c:a", "pcm_f32le" }, true },
        { "ima_adpcm_22k.wav", 22050, { "-c:a", "adpcm_ima_wav" } },
        { "ms_adpcm_8k.wav", 8000, { "-c:a", "adpcm_ms" } },
        { "mp3_44k.mp3", 44100, { "-c:a", "libmp3lame", "-b:a", "128k" } },
        { "mp3_stereo_48k.mp3", 48000, { "-c:a", "libmp3lame", "-b:a", "192k" }, true },
        { "flac_48k.flac", 48000, { "-c:a", "flac" } },
        { "vorbis_44k.ogg", 44100, { "-c:a", "libvorbis" } },
        { "aac_48k.m4a", 48000, { "-c:a", "aac", "-b:a", "128k" } },
        { "aac_stereo_44k.m4a", 44100, { "-c:a", "aac", "-b:a", "128k" }, true },
        { "adts_44k.aac", 44100, { "-c:a", "aac", "-f", "adts" } },
        { "vorbis_48k.webm", 48000, { "-c:a", "libvorbis" } },
        { "flac_16k.mka", 16000, { "-c:a", "flac" } },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.file_name);
        auto const path = folder_ / row.file_name;
        ASSERT_NO_FATAL_FAILURE(
            ffmpeg_tone(path, row.rate_hz, row.is_stereo ? tone + "|" + tone : tone, row.codec_arguments));
        expect_tone(path, row.file_name, static_cast<std::uint32_t>(row.rate_hz));
    }
}

// Long enough that the whole-signal resampler works in several chunks and the file takes many
// read buffers: the streamed result is still the same to the bit.
TEST_F(AudioDecoderWithEncoders, LongFileStreamsToTheSameSamples)
{
    auto const path = folder_ / "long_stereo_44k.wav";
    std::vector<std::string> arguments = { "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "aevalsrc=0.4*sin(2*PI*440*t)+0.05*random(0)|0.3*sin(2*PI*660*t):s=44100:d=100", "-c:a", "pcm_s16le",
        path.string() };
    ASSERT_NO_FATAL_FAILURE(run_tool("ffmpeg", std::move(arguments)));
    auto decoded = decode_file(path, path.filename().string());
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    auto whole = resample_to_16k(std::move(decoded->samples), decoded->sample_rate_hz);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    expect_same_samples(zarn::stt::decode_file_to_16k(path), *whole);
}

TEST_F(AudioDecoderWithEncoders, SoxFilesToo)
{
    // Unsigned 8-bit at 8 kHz, and FLAC at 11025 Hz.
    auto const u8 = folder_ / "u8_8k.wav";
    auto const flac = folder_ / "flac_11k.flac";
    for (auto const& [path, rate, encoding] :
        { std::tuple { u8, "8000", std::vector<std::string> { "-b", "8", "-e", "unsigned-integer" } },
            std::tuple { flac, "11025", std::vector<std::string> { "-b", "16" } } }) {
        // No dither, so that the file is the same on every run.
        std::vector<std::string> arguments = { "-D", "-n", "-r", rate, "-c", "1" };
        arguments.insert(arguments.end(), encoding.begin(), encoding.end());
        arguments.push_back(path.string());
        for (char const* word : { "synth", "2", "sine", "440", "vol", "0.5" })
            arguments.emplace_back(word);
        ASSERT_NO_FATAL_FAILURE(run_tool("sox", arguments));
    }
    expect_tone(u8, "u8_8k.wav", 8000);
    expect_tone(flac, "flac_11k.flac", 11025);
}

TEST_F(AudioDecoderWithEncoders, OppositeChannelsCancel)
{
    auto const path = folder_ / "opposite.flac";
    ASSERT_NO_FATAL_FAILURE(ffmpeg_tone(path, 44100, tone + "|-" + tone, { "-c:a", "flac" }));
    auto decoded = decode_file(path, "opposite.flac");
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    ASSERT_NEAR(static_cast<double>(decoded->samples.size()), 88200.0, 1.0);
    float largest = 0.0f;
    for (float const s : decoded->samples)
        largest = std::max(largest, std::abs(s));
    // Each channel is rounded to 16 bits on its own: at most one step apart.
    EXPECT_LE(largest, 1.0f / 32768.0f);
}

TEST_F(AudioDecoderWithEncoders, ContentDecidesOverTheName)
{
    auto const path = folder_ / "tone.mp3";
    ASSERT_NO_FATAL_FAILURE(ffmpeg_tone(path, 44100, tone, { "-c:a", "libmp3lame" }));
    for (const std::string_view name : { "recording.wav", "recording", "recording.flac" }) {
        SCOPED_TRACE(name);
        expect_tone(path, name, 44100);
    }
}

TEST_F(AudioDecoderWithEncoders, OtherFormatsAreRefused)
{
    struct Row {
        char const* file_name;
        std::vector<std::string> codec_arguments;
        std::string expected_error;
    };
    const Row rows[] = {
        { "speech.webm", { "-c:a", "libopus" }, "make decoder: unsupported codec 'opus'" },
        { "speech.aiff", { "-c:a", "pcm_s16be" }, "probe audio: unsupported container 'aiff'" },
        { "speech.mka", { "-c:a", "libopus" }, "make decoder: unsupported codec 'opus'" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.file_name);
        auto const path = folder_ / row.file_name;
        ASSERT_NO_FATAL_FAILURE(ffmpeg_tone(path, 48000, tone, row.codec_arguments));
        auto const decoded = decode_file(path, row.file_name);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), row.expected_error);
    }
}

// The byte offsets of the ADTS frames in a stream: each starts with a 7-byte header (no CRC)
// whose 13-bit frame length covers the header too.
std::vector<std::pair<std::size_t, std::size_t>> adts_frames(std::string const& bytes)
{
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    std::size_t offset = 0;
    while (offset + 7 <= bytes.size()) {
        auto const b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
        if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0)
            break;
        const std::size_t length = ((b(3) & 0x03u) << 11) | (b(4) << 3) | (b(5) >> 5);
        if (length < 7 || offset + length > bytes.size())
            break;
        frames.emplace_back(offset, length);
        offset += length;
    }
    return frames;
}

TEST_F(AudioDecoderWithEncoders, CorruptPacketIsDropped)
{
    auto const path = folder_ / "tone.aac";
    ASSERT_NO_FATAL_FAILURE(ffmpeg_tone(path, 16000, tone, { "-c:a", "aac", "-f", "adts" }));
    const std::string clean = zarn::test::read_file(path);
    auto const frames = adts_frames(clean);
    ASSERT_GT(frames.size(), 20u);
    auto const whole = decode_audio(std::as_bytes(std::span(clean.data(), clean.size())), "tone.aac");
    ASSERT_TRUE(whole.has_value()) << whole.error();

    // Garbage in the payload of a frame, header intact: the decoder rejects that packet.
    auto const corrupt = [&](std::string bytes, std::size_t frame) {
        const auto [offset, length] = frames[frame];
        for (std::size_t i = offset + 7; i < offset + length; ++i)
            bytes[i] = static_cast<char>(0x5A);
        return bytes;
    };

    const std::string one_bad = corrupt(clean, frames.size() / 2);
    auto const rest = decode_audio(std::as_bytes(std::span(one_bad.data(), one_bad.size())), "tone.aac");
    ASSERT_TRUE(rest.has_value()) << rest.error();
    EXPECT_EQ(rest->sample_rate_hz, 16000u);
    EXPECT_EQ(rest->samples.size(), whole->samples.size() - 1024);

    // ADTS carries its rate only in frames; when none decodes, the rate stays unknown.
    std::string all_bad = clean;
    for (std::size_t frame = 0; frame < frames.size(); ++frame)
        all_bad = corrupt(std::move(all_bad), frame);
    auto const nothing = decode_audio(std::as_bytes(std::span(all_bad.data(), all_bad.size())), "tone.aac");
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), "unknown sample rate");
}

// Where the sample data of a WAV file lies and its block size, from its chunks.
struct WavData {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t block_align = 0;
};

WavData wav_data(std::string const& bytes)
{
    WavData data;
    auto const u32 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]))
            | static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8
            | static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 16
            | static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = u32(at + 4);
        if (id == "fmt ")
            data.block_align = u32(at + 8 + 12) & 0xFFFF;
        if (id == "data") {
            data.offset = at + 8;
            data.size = std::min(size, bytes.size() - data.offset);
            break;
        }
        at += 8 + size + (size & 1);
    }
    return data;
}

TEST_F(AudioDecoderWithEncoders, NothingDecodableIsAnError)
{
    // Microsoft ADPCM opens each block with a predictor index of at most 6: a larger one makes
    // the decoder reject the block, so with every block spoilt nothing decodes.
    auto const path = folder_ / "adpcm.wav";
    ASSERT_NO_FATAL_FAILURE(ffmpeg_tone(path, 16000, tone, { "-c:a", "adpcm_ms" }));
    std::string bytes = zarn::test::read_file(path);
    const WavData data = wav_data(bytes);
    ASSERT_GT(data.block_align, 0u);
    ASSERT_GT(data.size / data.block_align, 10u);
    for (std::size_t block = data.offset; block < data.offset + data.size; block += data.block_align)
        bytes[block] = 7;
    auto const decoded = decode_audio(std::as_bytes(std::span(bytes.data(), bytes.size())), "adpcm.wav");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "decoded zero samples");
}

}
