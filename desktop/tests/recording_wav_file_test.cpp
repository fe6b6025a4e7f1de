/*
 * Exercises the WAV writer, reader, header builder and size repair on real files in a temporary
 * folder. Tests write a file, then compare its bytes with expected ones or open it again with the
 * reader. A writer goes through create, write_header, samples and finalize in that order, and
 * several tests stop part way to see what is on disk at that point. The arithmetic throughout
 * rests on a 44-byte header and 2 bytes a sample, and a stereo frame counts as two samples.
 */
#include "desktop/recording/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

std::string bytes_of(std::initializer_list<int> values)
{
    // Built byte by byte because header fields contain zeros, which would end a C string literal
    // early.
    std::string bytes;
    for (int v : values)
        bytes.push_back(static_cast<char>(v));
    return bytes;
}

std::string header_string(WavFormat const& format, std::uint32_t data_bytes)
{
    // The header is kept in a local so that its data outlives the pointer taken from it. The
    // explicit size keeps the zero bytes inside it.
    auto header = wav_header(format, data_bytes);
    return std::string(reinterpret_cast<char const*>(header.data()), header.size());
}

class RecordingWavFile : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so tests do not share this folder object.
    zarn::test::TempFolder folder_ { "zarn-wav" };
};

TEST_F(RecordingWavFile, MonoHeaderBytesAreTheCanonicalOnes)
{
    // Numbers are little-endian. The RIFF size 0x2c is 44: the 36 header bytes that follow that
    // field plus 8 data bytes. 0x3e80 is 16,000 samples a second and 0x7d00 is 32,000 bytes a
    // second, from 16,000 samples of 2 bytes on one channel.
    const std::string expected = std::string("RIFF") + bytes_of({ 0x2c, 0x00, 0x00, 0x00 }) + "WAVEfmt "
        + bytes_of({ 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0 }) + "data"
        + bytes_of({ 8, 0, 0, 0 });
    EXPECT_EQ(header_string(WavFormat { 1, 16000 }, 8), expected);
}

TEST_F(RecordingWavFile, StereoHeaderHasBlockAlignFourAndDoubleByteRate)
{
    const std::string header = header_string(WavFormat { 2, 16000 }, 0);
    // Offset 22 holds the channel count, 28 the byte rate, 32 the block align and 4 the RIFF size.
    // Two channels of 2 bytes make a 4-byte block, and 16,000 blocks a second make 64,000 bytes.
    EXPECT_EQ(header.substr(22, 2), bytes_of({ 2, 0 }));
    EXPECT_EQ(header.substr(28, 4), bytes_of({ 0x00, 0xfa, 0x00, 0x00 })); // 64,000
    EXPECT_EQ(header.substr(32, 2), bytes_of({ 4, 0 }));
    // With no data the RIFF size is 36: the 44-byte header less the "RIFF" tag and the size field
    // itself.
    EXPECT_EQ(header.substr(4, 4), bytes_of({ 36, 0, 0, 0 }));
}

TEST_F(RecordingWavFile, FinalizedFileHoldsHeaderSizesAndSamples)
{
    auto const path = folder_ / "a.wav";
    auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write_header());
    ASSERT_TRUE(writer->write_sample(1));
    ASSERT_TRUE(writer->write_sample(-2));
    ASSERT_TRUE(writer->write_sample(-32768));
    ASSERT_TRUE(writer->finalize());
    const std::string file = zarn::test::read_file(path);
    // Three samples make 6 data bytes. In two's complement -2 is 0xfffe, stored as fe ff, and
    // -32768 is 0x8000, stored as 00 80, so both sign and byte order are checked.
    EXPECT_EQ(file, header_string(WavFormat { 1, 16000 }, 6) + bytes_of({ 1, 0, 0xfe, 0xff, 0x00, 0x80 }));
}

TEST_F(RecordingWavFile, HeaderGoesStraightToTheFileAndSamplesStayInTheBufferUntilItIsFull)
{
    auto const path = folder_ / "b.wav";
    auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_header());
    // The header is readable before any sample arrives, with a data size of 0. A file abandoned
    // this early is therefore still a valid, empty recording.
    EXPECT_EQ(zarn::test::read_file(path), header_string(WavFormat { 1, 16000 }, 0));
    for (int i = 0; i < 4096; ++i)
        ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i)));
    EXPECT_EQ(std::filesystem::file_size(path), 44u);
    // 4096 samples fill the 8192-byte buffer; the next sample flushes them.
    ASSERT_TRUE(writer->write_sample(1));
    // The sample that triggered the flush is itself still in the buffer, which is why the size is
    // not 2 bytes larger.
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 8192u);
}

// A writer still open stands for a capture whose process was killed: the file is read as another
// process would find it.
TEST_F(RecordingWavFile, AnAbandonedWritersHeaderFollowsTheAudioOnDisk)
{
    struct Case {
        char const* name;
        WavFormat format;
        std::chrono::milliseconds interval;
        // The most samples the header may leave out of those on disk; nullopt: never updated.
        std::optional<std::uint64_t> most_behind;
    };
    // The limit is the update interval in samples across the channels: 2 s x 16,000 x 1 = 32,000,
    // twice that for stereo, and 0.5 s x 16,000 = 8,000. The first case takes its interval from
    // the defaults but its limit as a literal, so the two must be changed together.
    const std::vector<Case> cases {
        { "mono, the default 2 s", WavFormat { 1, 16000 }, WavWriterTimings {}.header_update_interval, 32000 },
        { "stereo, 2 s", WavFormat { 2, 16000 }, std::chrono::milliseconds(2000), 64000 },
        { "mono, 500 ms", WavFormat { 1, 16000 }, std::chrono::milliseconds(500), 8000 },
        { "never", WavFormat { 1, 16000 }, std::chrono::milliseconds::max(), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses this path; create truncates what the previous case left.
        auto const path = folder_ / "abandoned.wav";
        auto writer = WavWriter::create(path, c.format, WavWriterTimings { c.interval });
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(writer->write_header());
        // 7.3 s of audio, written one sample at a time as the captures do; checked all along.
        const std::uint64_t total = 7300ull * 16 * c.format.channels;
        // The total is 116,800 samples for mono and 233,600 for stereo, enough to pass several
        // update intervals.
        std::uint64_t largest_lag = 0;
        for (std::uint64_t i = 0; i < total; ++i) {
            // The modulo keeps the value inside the 16-bit range, and the same formula checks the
            // samples when they are read back.
            ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i % 20000)));
            // 997 is prime and shares no factor with the 4096-sample buffer, so the checks fall at
            // shifting points between flushes.
            if (i % 997 != 0)
                continue;
            // The header must already be on disk here: the subtraction is unsigned and would wrap
            // for a file shorter than 44 bytes.
            const std::uint64_t on_disk = (std::filesystem::file_size(path) - 44) / 2;
            auto reader = WavReader::open(path);
            ASSERT_TRUE(reader) << reader.error();
            // A header must not promise samples that are not yet on disk. This also keeps the
            // unsigned subtraction below from wrapping.
            ASSERT_LE(reader->sample_count(), on_disk);
            largest_lag = std::max(largest_lag, on_disk - reader->sample_count());
        }
        auto reader = WavReader::open(path);
        ASSERT_TRUE(reader) << reader.error();
        if (!c.most_behind) {
            // Without updates the header still says 0 from write_header, even though flushed audio
            // follows it. This is the state that repair_wav_sizes is tested on below.
            EXPECT_EQ(reader->sample_count(), 0u);
            continue;
        }
        EXPECT_LT(largest_lag, *c.most_behind);
        // At the end the header may miss the permitted lag plus up to one buffer of 4096 samples
        // not yet flushed. For the first case that means more than 116,800 - 32,000 - 4,096 =
        // 80,704 samples.
        EXPECT_GT(reader->sample_count(), total - *c.most_behind - 4096);
        // What the header counts is the audio as written.
        for (std::uint64_t i = 0; i < reader->sample_count(); ++i) {
            auto sample = reader->read_sample();
            // The outer result reports a read error and the inner optional the end of the data, so
            // both have to be checked before the value is used.
            ASSERT_TRUE(sample && *sample);
            ASSERT_EQ(**sample, static_cast<std::int16_t>(i % 20000));
        }

        // A checkpoint (the capture pausing) makes the header count every sample.
        ASSERT_TRUE(writer->checkpoint());
        // The writer is still open and not finalized, so the full count has to come from the
        // checkpoint, including samples that were only in the buffer.
        auto after = WavReader::open(path);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(after->sample_count(), total);
        EXPECT_EQ(writer->samples_in_header(), total);
    }
}

TEST_F(RecordingWavFile, RepairSetsTheSizesFromTheLengthAndLeavesForeignFilesAlone)
{
    const std::string silent_header = header_string(WavFormat { 1, 16000 }, 0);
    const std::string stereo_header = header_string(WavFormat { 2, 16000 }, 0);
    // Each case is a whole file content with the outcome the repair should report for it.
    struct Case {
        char const* name;
        std::string content;
        // The data bytes the header should say afterwards; nullopt: refused, file unchanged.
        std::optional<std::uint32_t> data_bytes;
        bool rewritten;
    };
    // The size is rounded down to whole frames. 3001 mono bytes give 3000, and 3002 stereo bytes
    // also give 3000, which is 750 frames of 4 bytes. When the header already matches, as with a
    // header alone, nothing is rewritten.
    const std::vector<Case> cases {
        // What a killed capture leaves.
        { "sizes still 0", silent_header + std::string(3000, '\x01'), 3000, true },
        { "a half sample at the end", silent_header + std::string(3001, '\x01'), 3000, true },
        { "a half stereo frame at the end", stereo_header + std::string(3002, '\x01'), 3000, true },
        { "header only", silent_header, 0, false },
        { "already true", header_string(WavFormat { 1, 16000 }, 6) + std::string(6, '\x02'), 6, false },
        // A header that claims more than reached the disk (power loss).
        { "sizes beyond the file", header_string(WavFormat { 1, 16000 }, 9000) + std::string(40, '\x02'), 40, true },
        { "shorter than a header", silent_header.substr(0, 30), std::nullopt, false },
        { "empty", "", std::nullopt, false },
        { "not a wave file", std::string(100, 'x'), std::nullopt, false },
        { "8-bit",
            "RIFF" + bytes_of({ 0, 0, 0, 0 }) + "WAVEfmt "
                + bytes_of({ 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x80, 0x3e, 0, 0, 1, 0, 8, 0 }) + "data"
                + bytes_of({ 0, 0, 0, 0 }) + "abcd",
            std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = folder_ / "repair.wav";
        zarn::test::write_file(path, c.content);
        auto repaired = repair_wav_sizes(path);
        if (!c.data_bytes) {
            ASSERT_FALSE(repaired);
            EXPECT_TRUE(repaired.error().starts_with("not a recording WAV file (")) << repaired.error();
            // A refused file must keep its exact bytes, since it may not be a recording at all.
            EXPECT_EQ(zarn::test::read_file(path), c.content);
            continue;
        }
        ASSERT_TRUE(repaired) << repaired.error();
        EXPECT_EQ(repaired->data_bytes, *c.data_bytes);
        EXPECT_EQ(repaired->rewritten, c.rewritten);
        const std::string after = zarn::test::read_file(path);
        // The repair changes only the header. A trailing half sample or half frame stays in the
        // file, outside the size that the header states.
        ASSERT_EQ(after.size(), c.content.size());
        EXPECT_EQ(after.substr(0, 44), header_string(repaired->format, *c.data_bytes));
        EXPECT_EQ(after.substr(44), c.content.substr(44));
        auto reader = WavReader::open(path);
        ASSERT_TRUE(reader) << reader.error();
        // Samples are counted per channel, so 3000 bytes are 1500 samples for stereo as well as
        // mono.
        EXPECT_EQ(reader->sample_count(), *c.data_bytes / 2);
    }
    auto missing = repair_wav_sizes(folder_ / "missing.wav");
    ASSERT_FALSE(missing);
    // A file that cannot be opened gives the system's error text, not the "not a recording WAV
    // file" refusal, so the two cases can be told apart.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(RecordingWavFile, WriterReleasedWithoutFinalizeStillLeavesAValidFile)
{
    auto const path = folder_ / "c.wav";
    {
        // The writer lives only in this inner block. Of its 5000 samples 4096 have been flushed by
        // the end and 904 are still buffered, so its destructor has to write the rest and set the
        // sizes.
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
    auto const path = folder_ / "d.wav";
    // The old content is far longer than a header. Without truncation the file would keep its
    // 20,000 bytes and old data would follow the new header.
    zarn::test::write_file(path, std::string(20000, 'x'));
    auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_header());
    ASSERT_TRUE(writer->finalize());
    EXPECT_EQ(std::filesystem::file_size(path), 44u);
}

TEST_F(RecordingWavFile, ReaderReturnsSamplesInOrderAndSkipsForeignChunks)
{
    auto const path = folder_ / "e.wav";
    // A LIST chunk (odd size, padded) between "fmt " and "data".
    std::string file = std::string("RIFF") + bytes_of({ 0, 0, 0, 0 }) + "WAVEfmt "
        + bytes_of({ 16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0x3e, 0, 0, 0, 0xfa, 0, 0, 4, 0, 16, 0 }) + "LIST"
        + bytes_of({ 3, 0, 0, 0, 'a', 'b', 'c', 0 }) + "data" + bytes_of({ 6, 0, 0, 0, 1, 0, 2, 0, 0xff, 0xff });
    // The LIST chunk states 3 bytes but takes 4 with its pad byte; a reader that ignored the
    // padding would look for "data" one byte too early. The RIFF size is 0 here and the file must
    // still open.
    zarn::test::write_file(path, file);
    auto reader = WavReader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->format(), (WavFormat { 2, 16000 }));
    // The 6 data bytes are three samples, or one and a half stereo frames; the count is not
    // rounded to frames.
    EXPECT_EQ(reader->sample_count(), 3u);
    std::vector<std::int16_t> samples;
    while (true) {
        auto sample = reader->read_sample();
        // A failed read leaves the test here, so an error cannot keep the loop running.
        ASSERT_TRUE(sample) << sample.error();
        if (!*sample)
            break;
        samples.push_back(**sample);
    }
    EXPECT_EQ(samples, (std::vector<std::int16_t> { 1, 2, -1 }));
}

TEST_F(RecordingWavFile, RoundTripOfManySamples)
{
    auto const path = folder_ / "f.wav";
    auto writer = WavWriter::create(path, WavFormat { 1, 16000 });
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_header());
    // The values run from -30000 to 29997 and fit in 16 bits. The 20,000 samples need several
    // flushes and leave a part-filled buffer for finalize.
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
    // The end of the data is a successful read with no sample, not an error.
    EXPECT_FALSE(*end);
}

// Blocks of any size give the file, and the header updates along the way, that sample-wise calls
// give: sizes straddle the 4096-sample buffer and the header's 500 ms (8000-sample) interval.
TEST_F(RecordingWavFile, BlockWritesAndReadsMatchSampleWiseOnes)
{
    // The running totals are 1, 4096, 8193, 18193, 18196, 26388, 42389 and 42391. The second block
    // fills the buffer exactly, the third starts with it full, and the one of 16,001 spans two
    // header intervals.
    const std::vector<std::size_t> block_sizes = { 1, 4095, 4097, 10000, 3, 8192, 16001, 2 };
    const WavWriterTimings timings { std::chrono::milliseconds(500) };
    auto by_sample = WavWriter::create(folder_ / "by_sample.wav", WavFormat { 1, 16000 }, timings);
    auto by_block = WavWriter::create(folder_ / "by_block.wav", WavFormat { 1, 16000 }, timings);
    ASSERT_TRUE(by_sample && by_block);
    ASSERT_TRUE(by_sample->write_header() && by_block->write_header());
    std::vector<std::int16_t> all;
    for (std::size_t size : block_sizes) {
        SCOPED_TRACE(size);
        std::vector<std::int16_t> block(size);
        for (auto& sample : block) {
            // The step 7919 is odd, so values do not repeat within 65,536 samples and a lost or
            // shifted sample shows. The subtraction is unsigned and wraps, and the cast keeps the
            // low 16 bits: index 0 gives -32768, index 1 gives -24849.
            sample = static_cast<std::int16_t>((all.size() * 7919) % 65536 - 32768);
            all.push_back(sample);
        }
        for (std::int16_t sample : block)
            ASSERT_TRUE(by_sample->write_sample(sample));
        ASSERT_TRUE(by_block->write_samples(block));
        EXPECT_EQ(by_block->samples_written(), by_sample->samples_written());
        EXPECT_EQ(by_block->samples_in_header(), by_sample->samples_in_header());
        // Compared before finalize, so both writers must have flushed at the same sample counts,
        // not merely end up with equal files.
        EXPECT_EQ(std::filesystem::file_size(folder_ / "by_block.wav"),
            std::filesystem::file_size(folder_ / "by_sample.wav"));
    }
    ASSERT_TRUE(by_sample->finalize() && by_block->finalize());
    EXPECT_EQ(zarn::test::read_file(folder_ / "by_block.wav"), zarn::test::read_file(folder_ / "by_sample.wav"));

    // Read back in blocks of the same odd sizes, then past the end.
    auto reader = WavReader::open(folder_ / "by_block.wav");
    ASSERT_TRUE(reader) << reader.error();
    std::vector<std::int16_t> read;
    for (std::size_t size : block_sizes) {
        std::vector<std::int16_t> block(size);
        auto got = reader->read_samples(block);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(*got, size);
        read.insert(read.end(), block.begin(), block.end());
    }
    EXPECT_EQ(read, all);
    std::vector<std::int16_t> more(10);
    auto end = reader->read_samples(more);
    ASSERT_TRUE(end);
    // Reading at the end succeeds with a count of 0.
    EXPECT_EQ(*end, 0u);

    // A block larger than what is left gives the rest; a data chunk cut short is an error.
    const std::string truncated = zarn::test::read_file(folder_ / "by_block.wav").substr(0, 44 + 2 * 5000 + 1);
    // This keeps the header, 5000 samples and one odd byte, while the header still claims 42,391
    // samples. Opening succeeds all the same; the shortage shows up only when reading reaches it.
    zarn::test::write_file(folder_ / "cut.wav", truncated);
    auto cut = WavReader::open(folder_ / "cut.wav");
    ASSERT_TRUE(cut);
    std::vector<std::int16_t> first(4000);
    auto got = cut->read_samples(first);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 4000u);
    // The buffer asks for more than the 1000 whole samples left on disk. As the header promises
    // more than that, the result is an error and not a short count.
    std::vector<std::int16_t> rest(all.size());
    auto failed = cut->read_samples(rest);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "unexpected end of file in the data chunk");
}

TEST_F(RecordingWavFile, ReaderErrors)
{
    struct Case {
        char const* name;
        std::string content;
        bool open_fails;
    };
    // A valid mono format chunk at 16,000 Hz and 16 bits, so the cases that use it fail for
    // another reason.
    const std::string good_fmt
        = "fmt " + bytes_of({ 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0 });
    const std::vector<Case> cases {
        { "not riff", "hello world, this is no wave file at all", true },
        { "no data chunk", "RIFF" + bytes_of({ 0, 0, 0, 0 }) + "WAVE" + good_fmt, true },
        { "8-bit",
            "RIFF" + bytes_of({ 0, 0, 0, 0 }) + "WAVEfmt "
                + bytes_of({ 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x80, 0x3e, 0, 0, 1, 0, 8, 0 }) + "data"
                + bytes_of({ 0, 0, 0, 0 }),
            true },
        { "data shorter than its size",
            "RIFF" + bytes_of({ 0, 0, 0, 0 }) + "WAVE" + good_fmt + "data" + bytes_of({ 8, 0, 0, 0, 1, 0 }), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = folder_ / "bad.wav";
        zarn::test::write_file(path, c.content);
        auto reader = WavReader::open(path);
        if (c.open_fails) {
            EXPECT_FALSE(reader);
            continue;
        }
        ASSERT_TRUE(reader) << reader.error();
        // The data chunk states 8 bytes but holds 2, so the first sample is read normally and the
        // second one meets the end of the file.
        ASSERT_TRUE(reader->read_sample());
        auto second = reader->read_sample();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "unexpected end of file in the data chunk");
    }
    auto missing = WavReader::open(folder_ / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // create does not make missing parent folders; it reports the system error instead.
    auto nowhere = WavWriter::create(folder_ / "no" / "such" / "x.wav", WavFormat {});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

}
}
