#include "desktop/recording/wav_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

std::string bytes_of(std::initializer_list<int> values)
{
    std::string bytes;
    for (int v : values)
        bytes.push_back(static_cast<char>(v));
    return bytes;
}

std::string header_string(const WavFormat& format, std::uint32_t data_bytes)
{
    auto header = wav_header(format, data_bytes);
    return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

class RecordingWavFile : public ::testing::Test {
protected:
    zarn::test::TempFolder folder_ { "zarn-wav" };
};

TEST_F(RecordingWavFile, MonoHeaderBytesAreTheCanonicalOnes)
{
    const std::string expected = std::string("RIFF") + bytes_of({ 0x2c, 0x00, 0x00, 0x00 }) + "WAVEfmt "
        + bytes_of({ 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0 }) + "data"
        + bytes_of({ 8, 0, 0, 0 });
    EXPECT_EQ(header_string(WavFormat { 1, 16000 }, 8), expected);
}

TEST_F(RecordingWavFile, StereoHeaderHasBlockAlignFourAndDoubleByteRate)
{
    const std::string header = header_string(WavFormat { 2, 16000 }, 0);
    EXPECT_EQ(header.substr(22, 2), bytes_of({ 2, 0 }));
    EXPECT_EQ(header.substr(28, 4), bytes_of({ 0x00, 0xfa, 0x00, 0x00 })); // 64,000
    EXPECT_EQ(header.substr(32, 2), bytes_of({ 4, 0 }));
    EXPECT_EQ(header.substr(4, 4), bytes_of({ 36, 0, 0, 0 }));
}

TEST_F(RecordingWavFile, FinalizedFileHoldsHeaderSizesAndSamples)
{
    const auto path = folder_ / "a.wav";
    auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write_header());
    ASSERT_TRUE(writer->write_sample(1));
    ASSERT_TRUE(writer->write_sample(-2));
    ASSERT_TRUE(writer->write_sample(-32768));
    ASSERT_TRUE(writer->finalize());
    const std::string file = zarn::test::read_file(path);
    EXPECT_EQ(file, header_string(WavFormat { 1, 16000 }, 6) + bytes_of({ 1, 0, 0xfe, 0xff, 0x00, 0x80 }));
}

TEST_F(RecordingWavFile, SamplesStayInTheEightKibibyteBufferUntilItIsFull)
{
    const auto path = folder_ / "b.wav";
    auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_header());
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i)));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // 44 header bytes + 4074 samples fill 8192 bytes; the next sample flushes them.
    for (int i = 100; i < 4075; ++i)
        ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i)));
    EXPECT_EQ(std::filesystem::file_size(path), 8192u);
}

TEST_F(RecordingWavFile, WriterReleasedWithoutFinalizeStillLeavesAValidFile)
{
    const auto path = folder_ / "c.wav";
    {
        auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_header());
        for (int i = 0; i < 5000; ++i)
            ASSERT_TRUE(writer->write_sample(7));
    }
    auto reader = WavReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->sample_count(), 5000u);
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 10000u);
}

TEST_F(RecordingWavFile, CreateTruncatesAnExistingFile)
{
    const auto path = folder_ / "d.wav";
    zarn::test::write_file(path, std::string(20000, 'x'));
    auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_header());
    ASSERT_TRUE(writer->finalize());
    EXPECT_EQ(std::filesystem::file_size(path), 44u);
}

TEST_F(RecordingWavFile, ReaderReturnsSamplesInOrderAndSkipsForeignChunks)
{
    const auto path = folder_ / "e.wav";
    // A LIST chunk (odd size, padded) between "fmt " and "data".
    std::string file = std::string("RIFF") + bytes_of({ 0, 0, 0, 0 }) + "WAVEfmt "
        + bytes_of({ 16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0x3e, 0, 0, 0, 0xfa, 0, 0, 4, 0, 16, 0 }) + "LIST"
        + bytes_of({ 3, 0, 0, 0, 'a', 'b', 'c', 0 }) + "data" + bytes_of({ 6, 0, 0, 0, 1, 0, 2, 0, 0xff, 0xff });
    zarn::test::write_file(path, file);
    auto reader = WavReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->format(), (WavFormat { 2, 16000 }));
    EXPECT_EQ(reader->sample_count(), 3u);
    std::vector<std::int16_t> samples;
    while (true) {
        auto sample = reader->read_sample();
        ASSERT_TRUE(sample) << sample.error();
        if (!*sample)
            break;
        samples.push_back(**sample);
    }
    EXPECT_EQ(samples, (std::vector<std::int16_t> { 1, 2, -1 }));
}

TEST_F(RecordingWavFile, RoundTripOfManySamples)
{
    const auto path = folder_ / "f.wav";
    auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_header());
    for (int i = 0; i < 20000; ++i)
        ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i * 3 - 30000)));
    ASSERT_TRUE(writer->finalize());
    auto reader = WavReader::open(path);
    ASSERT_TRUE(reader);
    for (int i = 0; i < 20000; ++i) {
        auto sample = reader->read_sample();
        ASSERT_TRUE(sample && *sample);
        ASSERT_EQ(**sample, static_cast<std::int16_t>(i * 3 - 30000));
    }
    auto end = reader->read_sample();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST_F(RecordingWavFile, ReaderErrors)
{
    struct Case {
        const char* name;
        std::string content;
        bool open_fails;
    };
    const std::string good_fmt = "fmt " + bytes_of({ 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0 });
    const std::vector<Case> cases {
        { "not riff", "hello world, this is no wave file at all", true },
        { "no data chunk", "RIFF" + bytes_of({ 0, 0, 0, 0 }) + "WAVE" + good_fmt, true },
        { "8-bit", "RIFF" + bytes_of({ 0, 0, 0, 0 }) + "WAVEfmt " + bytes_of({ 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x80, 0x3e, 0, 0, 1, 0, 8, 0 }) + "data" + bytes_of({ 0, 0, 0, 0 }), true },
        { "data shorter than its size", "RIFF" + bytes_of({ 0, 0, 0, 0 }) + "WAVE" + good_fmt + "data" + bytes_of({ 8, 0, 0, 0, 1, 0 }), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder_ / "bad.wav";
        zarn::test::write_file(path, c.content);
        auto reader = WavReader::open(path);
        if (c.open_fails) {
            EXPECT_FALSE(reader);
            continue;
        }
        ASSERT_TRUE(reader) << reader.error();
        ASSERT_TRUE(reader->read_sample());
        auto second = reader->read_sample();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "unexpected end of file in the data chunk");
    }
    auto missing = WavReader::open(folder_ / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto nowhere = WavWriter::create(folder_ / "no" / "such" / "x.wav", WavFormat {});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

}
}
