/*
 * Builds small audio files in memory, decodes them and compares the rate and the mono float
 * samples with exact values. Sample vectors are first turned into bytes by s16_data or raw_data,
 * wav_file then puts a header in front, and decode passes the bytes on together with a file name.
 * Integer samples are expected to be divided by half their range, a power of two, so most checks
 * need no tolerance. The last test also writes its inputs to a temporary folder, because reading
 * from disk must refuse them with the same text as decoding from memory.
 */
#include "edge-stt/audio/audio_decoder.h"

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// WAV files are built here byte by byte, so every sample value is known exactly. Compressed
// formats made by real encoders are in audio_decoder_itest.cpp.

namespace {

using zarn::stt::decode_audio;
using zarn::stt::DecodedAudio;

// These tags go into the first field of the "fmt " chunk and tell the decoder how to read the
// sample bytes. The first two are used for files that must decode, the third for one that must be
// refused.
constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
constexpr std::uint16_t format_gsm = 0x31;

// Writes the low `bytes` bytes of `value`, lowest first, whatever the byte order of the machine:
// 16000 is 0x3E80, so two bytes come out as 80 3E. Higher bytes are dropped without notice, which
// the 24-bit samples below rely on. `bytes` must not exceed 8, since a shift by 64 is undefined.
void put_le(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A canonical RIFF WAVE file around `data` (frames already interleaved).
std::string wav_file(std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate_hz, std::uint16_t bits,
    std::string const& data)
{
    // Size of one frame over all channels: 2 channels of 16 bits give 4 bytes. It becomes 0 when
    // the channels or the bits are 0, as in two of the refused inputs.
    const std::uint16_t block_align = static_cast<std::uint16_t>(channels * bits / 8);
    std::string out = "RIFF";
    // The RIFF size leaves out the first 8 bytes of the file. What remains before the samples is 4
    // bytes of "WAVE", 24 of the format chunk and 8 of the data chunk's header, 36 together.
    put_le(out, 36 + data.size(), 4);
    out += "WAVEfmt ";
    // Length of the format chunk's body, the six fields that follow: 2 + 2 + 4 + 4 + 2 + 2. Adding
    // a field means changing this and the 36 above.
    put_le(out, 16, 4);
    put_le(out, format_tag, 2);
    put_le(out, channels, 2);
    put_le(out, rate_hz, 4);
    // Bytes per second. The rate is widened first so that the product is not cut to 32 bits before
    // put_le takes its low four bytes.
    put_le(out, std::uint64_t { rate_hz } * block_align, 4);
    put_le(out, block_align, 2);
    put_le(out, bits, 2);
    out += "data";
    put_le(out, data.size(), 4);
    return out + data;
}

// Negative samples keep their two's complement bits: -32768 is 0x8000 and is written as 00 80.
std::string s16_data(std::vector<std::int16_t> const& samples)
{
    std::string out;
    for (auto const s : samples)
        put_le(out, static_cast<std::uint16_t>(s), 2);
    return out;
}

// Copies the samples as they lie in memory, so the result matches WAV's byte order on a
// little-endian machine. T must be trivially copyable.
template <typename T>
std::string raw_data(std::vector<T> const& samples)
{
    std::string out(samples.size() * sizeof(T), '\0');
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// The length is passed explicitly, so zero bytes inside the data do not end it and an empty string
// becomes an empty span.
std::expected<DecodedAudio, std::string> decode(std::string const& bytes, std::string_view name)
{
    return decode_audio(std::as_bytes(std::span(bytes.data(), bytes.size())), name);
}

// The input holds both ends of the 16-bit range and the steps next to zero. Dividing a 16-bit
// integer by 32768 is exact in a float, so 16384 must give exactly 0.5.
TEST(AudioDecoder, SixteenKilohertzMonoComesThroughExactlyApartFromScaling)
{
    const std::vector<std::int16_t> samples = { 0, 1, -1, 16384, -16384, 32767, -32768, 1234, -4321 };
    auto const decoded = decode(wav_file(format_pcm, 1, 16000, 16, s16_data(samples)), "job.wav");
    // ASSERT and not EXPECT: the lines below dereference the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate_hz, 16000u);
    ASSERT_EQ(decoded->samples.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(decoded->samples[i], static_cast<float>(samples[i]) / 32768.0f) << "sample " << i;
}

TEST(AudioDecoder, EachSampleFormatIsScaledToUnitRange)
{
    struct Row {
        char const* name;
        std::string file;
        std::vector<float> expected;
    };
    std::string s24;
    // Only the low three bytes are kept: -8388608 is 0xFF800000 as 32 bits and is written as 00 00
    // 80.
    for (const std::int32_t v : { 0, 4194304, -8388608, 8388607 }) // 0, 0.5, -1, just under 1
        put_le(s24, static_cast<std::uint32_t>(v), 3);
    // The 8-bit string needs its explicit length because its third sample is a zero byte; 0xC0 is
    // 192, and (192 - 128) / 128 is 0.5. Float input is not clipped, so 1.5 stays 1.5, and doubles
    // are narrowed to the nearest float.
    const Row rows[] = {
        // Unsigned 8-bit is centred on 128.
        { "u8", wav_file(format_pcm, 1, 8000, 8, std::string("\x80\xC0\x00\xFF", 4)),
            { 0.0f, 0.5f, -1.0f, 127.0f / 128.0f } },
        { "s24", wav_file(format_pcm, 1, 8000, 24, s24), { 0.0f, 0.5f, -1.0f, 8388607.0f / 8388608.0f } },
        { "s32", wav_file(format_pcm, 1, 8000, 32, raw_data<std::int32_t>({ 0, 1 << 30, INT32_MIN })),
            { 0.0f, 0.5f, -1.0f } },
        { "f32", wav_file(format_float, 1, 8000, 32, raw_data<float>({ 0.25f, -0.75f, 1.5f })),
            { 0.25f, -0.75f, 1.5f } },
        { "f64", wav_file(format_float, 1, 8000, 64, raw_data<double>({ 0.125, -0.5, 1.0 / 3.0 })),
            { 0.125f, -0.5f, static_cast<float>(1.0 / 3.0) } },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const decoded = decode(row.file, "x.wav");
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->sample_rate_hz, 8000u);
        EXPECT_EQ(decoded->samples, row.expected);
    }
}

// One output sample is expected per frame, the mean of its channels: 16384 and 8192 average to
// 12288, and 12288 / 32768 is 0.375. The values are chosen so that the means are exact in a float.
TEST(AudioDecoder, ChannelsAreAveraged)
{
    struct Row {
        char const* name;
        std::uint16_t channels;
        std::vector<std::int16_t> interleaved;
        std::vector<float> expected;
    };
    const Row rows[] = {
        // Opposite halves cancel: the whole file becomes silence.
        { "stereo opposite", 2, { 16384, -16384, 16384, -16384, 16384, -16384 }, { 0.0f, 0.0f, 0.0f } },
        { "stereo", 2, { 16384, 8192, -32768, 0 }, { 0.375f, -0.5f } },
        { "three channels", 3, { 16384, 8192, -24576, 3 * 1024, 3 * 1024, 3 * 1024 },
            { 0.0f, 3.0f * 1024.0f / 32768.0f } },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const decoded = decode(wav_file(format_pcm, row.channels, 44100, 16, s16_data(row.interleaved)), "x.wav");
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->sample_rate_hz, 44100u);
        EXPECT_EQ(decoded->samples, row.expected);
    }
}

TEST(AudioDecoder, NameIsOnlyAHint)
{
    // A long file, so that the decoder reads it in many packets through the read buffer.
    std::vector<std::int16_t> samples(48000);
    // The remainder runs from 0 to 1999. Below 1000 the unsigned subtraction wraps round, and the
    // cast to 16 bits brings it back as a negative number, so the samples lie between -1000 and
    // 999.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
    const std::string file = wav_file(format_pcm, 1, 22050, 16, s16_data(samples));
    // No extension, a wrong one, a name that is all extension, and one that is not UTF-8.
    for (const std::string_view name :
        { "audio", "audio.mp3", "audio.m4a", ".wav", "", "audio.\xff\xfe", "folder.d/audio" }) {
        SCOPED_TRACE(name);
        auto const decoded = decode(file, name);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->sample_rate_hz, 22050u);
        ASSERT_EQ(decoded->samples.size(), samples.size());
        // Together with the size check this shows that the tail was not lost or shifted: the last
        // sample is 963, from 47999 * 37 % 2000 = 1963.
        EXPECT_EQ(decoded->samples.back(), static_cast<float>(samples.back()) / 32768.0f);
    }
}

TEST(AudioDecoder, SmallReadBufferGivesTheSameSignal)
{
    std::vector<std::int16_t> samples(5000);
    // From i = 2979 on the product passes 32767 and wraps to negative values; the last one, 54989,
    // becomes -10547.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(i * 11);
    const std::string file = wav_file(format_pcm, 1, 16000, 16, s16_data(samples));
    auto const whole = decode(file, "x.wav");
    // Seven bytes is less than the 44-byte header and is odd, so steps of that size do not line up
    // with the header fields or the 2-byte samples.
    auto const small
        = decode_audio(std::as_bytes(std::span(file.data(), file.size())), "x.wav", { .read_buffer_bytes = 7 });
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(small->samples, whole->samples);
}

// The start of each error tells which stage refused the input: "probe audio" for the container,
// "make decoder" for the codec and its parameters, and "decoded zero samples" for a valid file
// that yields nothing.
TEST(AudioDecoder, RefusedInputsSayWhy)
{
    struct Row {
        char const* name;
        std::string bytes;
        std::string file_name;
        std::string expected_error;
    };
    const std::string text = "This is a meeting note, not a recording.\nSecond line.\n";
    // The AU bytes also need an explicit length, because they are full of zeros: a header of 24
    // bytes, which is the 0x18 in its second field, and 4 bytes of samples.
    const Row rows[] = {
        { "empty file", "", "job.wav", "probe audio: Invalid data found when processing input" },
        { "text", text, "notes.txt", "probe audio: Invalid data found when processing input" },
        // An audio extension does not make text audio.
        { "text named mp3", text, "notes.mp3", "probe audio: Invalid data found when processing input" },
        { "text named m4a", text, "notes.m4a", "probe audio: Invalid data found when processing input" },
        { "text named aac", text, "notes.aac", "probe audio: Invalid data found when processing input" },
        { "header without samples", wav_file(format_pcm, 1, 16000, 16, ""), "job.wav", "decoded zero samples" },
        { "no channels", wav_file(format_pcm, 0, 16000, 16, std::string(64, '\0')), "job.wav",
            "make decoder: Invalid argument" },
        { "codec outside the accepted set", wav_file(format_gsm, 1, 8000, 0, std::string(65, '\0')), "job.wav",
            "make decoder: unsupported codec 'gsm_ms'" },
        // A container FFmpeg knows but that is not accepted.
        { "AU file", std::string(".snd\0\0\0\x18\xff\xff\xff\xff\0\0\0\x03\0\0\x1f\x40\0\0\0\x01\0\0\0\0", 28),
            "job.au", "probe audio: unsupported container 'au'" },
    };
    // One folder serves the whole table. Several rows share the name job.wav, so each write has to
    // replace what the row before left there.
    zarn::test::TempFolder folder("zarn-audio-refused");
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const decoded = decode(row.bytes, row.file_name);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), row.expected_error);
        // The same bytes read from a file are refused with the same text.
        zarn::test::write_file(folder / row.file_name, row.bytes);
        auto const streamed = zarn::stt::decode_file_to_16k(folder / row.file_name);
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error(), row.expected_error);
    }
    // A file that cannot be opened fails before any probing, and the message then carries the full
    // path and the system's error number.
    auto const missing = zarn::stt::decode_file_to_16k(folder / "none.wav");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "open " + (folder / "none.wav").string() + ": No such file or directory (os error 2)");
}

}
