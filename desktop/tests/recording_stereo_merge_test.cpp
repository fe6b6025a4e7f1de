/*
 * Runs merge_stereo_wav on small mono WAV files in a fresh temporary folder and checks the stereo
 * file it leaves, or the error text it returns. Inputs come from write_wav, or for the huge case
 * from a bare header stretched by resize_file. Results are read back either as decoded samples or
 * as raw bytes, so sample order and header fields are pinned separately. The failing cases also
 * check that no output file appears when the inputs are refused up front.
 */
#include "desktop/recording/stereo_merge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "desktop/recording/wav_file.h"
#include "desktop/tests/recording_fakes_support.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

using test::read_wav;
using test::write_wav;

// Values repeat after 3000 samples, which keeps them far inside the 16-bit range whatever the
// count. From 10 they span 10 to 3009, from -20000 they span -20000 to -17001. The ranges don't
// overlap and neither contains 0, so swapped channels and padding can't pass for real samples.
std::vector<std::int16_t> counting(std::size_t count, std::int16_t from)
{
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(from + static_cast<int>(i % 3000));
    return samples;
}

TEST(RecordingStereoMerge, InterleavesMicLeftSystemRightAndPadsTheShorterWithSilence)
{
    struct Case {
        std::size_t mic;
        std::size_t sys;
        std::uint64_t bytes;
    };
    // The expected size is the 44-byte header plus 4 bytes per frame of the longer input: 16000
    // frames give 64044, 1000 give 4044 and 5 give 64. Two empty inputs still produce a valid file
    // that is header only.
    for (Case const c :
        { Case { 16000, 12000, 64044 }, Case { 300, 1000, 4044 }, Case { 0, 0, 44 }, Case { 5, 0, 64 } }) {
        SCOPED_TRACE(testing::Message() << c.mic << " + " << c.sys);
        zarn::test::TempFolder temp("zarn-merge");
        auto const mic = counting(c.mic, 10);
        auto const sys = counting(c.sys, -20000);
        write_wav(temp / "a.mic.wav", 1, 16000, mic);
        write_wav(temp / "a.sys.wav", 1, 16000, sys);

        auto merged = merge_stereo_wav(temp / "a.mic.wav", temp / "a.sys.wav", temp / "a.wav");
        // ASSERT leaves the test on failure, so the dereference below is reached only when the
        // merge returned a size.
        ASSERT_TRUE(merged) << merged.error();
        EXPECT_EQ(*merged, c.bytes);
        EXPECT_EQ(std::filesystem::file_size(temp / "a.wav"), c.bytes);

        test::WavContent const out = read_wav(temp / "a.wav");
        EXPECT_EQ(out.channels, 2);
        EXPECT_EQ(out.rate, 16000u);
        std::size_t const frames = std::max(c.mic, c.sys);
        ASSERT_EQ(out.samples.size(), frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            // Even positions hold the microphone and odd ones the system audio. With 300 and 1000
            // samples, frames 300 to 999 must have 0 on the left and sys[i] on the right.
            ASSERT_EQ(out.samples[2 * i], i < c.mic ? mic[i] : 0) << "left " << i;
            ASSERT_EQ(out.samples[2 * i + 1], i < c.sys ? sys[i] : 0) << "right " << i;
        }
        // The inputs are left alone.
        EXPECT_EQ(read_wav(temp / "a.mic.wav").samples, mic);
    }
}

TEST(RecordingStereoMerge, HeaderIsTheCanonicalStereoForm)
{
    zarn::test::TempFolder temp("zarn-merge");
    write_wav(temp / "m.wav", 1, 16000, { 1, 2 });
    // One sample shorter than the left input, so the output has two frames, (1, 3) and (2, 0),
    // which is 8 bytes of data.
    write_wav(temp / "s.wav", 1, 16000, { 3 });
    // An existing final file is overwritten.
    zarn::test::write_file(temp / "out.wav", std::string(5000, 'z'));
    ASSERT_TRUE(merge_stereo_wav(temp / "m.wav", temp / "s.wav", temp / "out.wav"));
    std::string const bytes = zarn::test::read_file(temp / "out.wav");
    // The size also shows that nothing of the 5000 old bytes is left behind the new data.
    ASSERT_EQ(bytes.size(), 44u + 8u);
    auto u32 = [&](std::size_t at) {
        // WAV fields are little-endian. Each char goes through unsigned char first, because a
        // negative char would sign-extend and set the upper bits of the result.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]))
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    // Reads four bytes and keeps the lower two, so even a 16-bit field needs four readable bytes
    // from its offset.
    auto u16 = [&](std::size_t at) { return u32(at) & 0xFFFF; };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 52 - 8 = 44.
    EXPECT_EQ(u32(4), 36u + 8u);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);     // PCM
    EXPECT_EQ(u16(22), 2u);     // channels
    EXPECT_EQ(u32(24), 16000u); // rate
    EXPECT_EQ(u32(28), 64000u); // byte rate
    EXPECT_EQ(u16(32), 4u);     // block align
    EXPECT_EQ(u16(34), 16u);    // bits
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 8u);
}

TEST(RecordingStereoMerge, ErrorsNameTheStepAndTheFile)
{
    zarn::test::TempFolder temp("zarn-merge");
    write_wav(temp / "m.wav", 1, 16000, { 1 });
    write_wav(temp / "s48.wav", 1, 48000, { 1 });

    auto missing = merge_stereo_wav(temp / "none.wav", temp / "s48.wav", temp / "out.wav");
    ASSERT_FALSE(missing);
    // rfind with position 0 matches only at the start, so this is a prefix test. The system's own
    // wording after the colon is left open.
    EXPECT_EQ(missing.error().rfind("open " + (temp / "none.wav").string() + ": ", 0), 0u) << missing.error();

    auto missing_right = merge_stereo_wav(temp / "m.wav", temp / "none.wav", temp / "out.wav");
    ASSERT_FALSE(missing_right);
    EXPECT_EQ(missing_right.error().rfind("open " + (temp / "none.wav").string() + ": ", 0), 0u);

    auto rates = merge_stereo_wav(temp / "m.wav", temp / "s48.wav", temp / "out.wav");
    ASSERT_FALSE(rates);
    EXPECT_EQ(rates.error(),
        "sample-rate mismatch: " + (temp / "m.wav").string() + " = 16000 Hz, " + (temp / "s48.wav").string()
            + " = 48000 Hz");
    // None of the three failures so far may have created the output: both inputs are opened and
    // their rates compared first.
    EXPECT_FALSE(std::filesystem::exists(temp / "out.wav"));

    write_wav(temp / "s.wav", 1, 16000, { 1 });
    auto no_folder = merge_stereo_wav(temp / "m.wav", temp / "s.wav", temp / "missing" / "out.wav");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(),
        "create " + (temp / "missing" / "out.wav").string() + ": No such file or directory (os error 2)");

    // A capture file whose header promises more samples than it holds.
    write_wav(temp / "short.wav", 1, 16000, { 1, 2, 3, 4 });
    // The header still promises 8 bytes of data, but only 2 of the 4 samples remain. The left
    // input has a single sample, so the error has to come from reading the longer right one.
    std::filesystem::resize_file(temp / "short.wav", 44 + 4);
    auto truncated = merge_stereo_wav(temp / "m.wav", temp / "short.wav", temp / "out.wav");
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().rfind("read right: ", 0), 0u) << truncated.error();
}

// A stereo file beyond 4 GiB cannot carry its sizes in a WAV header: the merge refuses before it
// writes anything, and the capture files stay for another try.
TEST(RecordingStereoMerge, OutputBeyondTheWavSizeLimitIsRefusedBeforeWriting)
{
    zarn::test::TempFolder temp("zarn-merge");
    write_wav(temp / "s.wav", 1, 16000, { 1 });
    // A mono file of 1.1 billion samples (2.2 GB of data): its stereo merge would need 4.4 GB. The
    // file is sparse, so it takes no disk space.
    std::uint64_t const samples = 1'100'000'000;
    {
        // The data size of 2,200,000,000 bytes still fits the unsigned 32-bit field, whose maximum
        // is 4,294,967,295, so the mono input itself is valid and only the doubled output is too
        // large.
        auto header
            = wav_header(WavFormat { .channels = 1, .sample_rate = 16000 }, static_cast<std::uint32_t>(samples * 2));
        zarn::test::write_file(
            temp / "m.wav", std::string(reinterpret_cast<char const*>(header.data()), header.size()));
        std::filesystem::resize_file(temp / "m.wav", 44 + samples * 2);
    }
    auto merged = merge_stereo_wav(temp / "m.wav", temp / "s.wav", temp / "out.wav");
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(),
        "create " + (temp / "out.wav").string()
            + ": stereo data of 1100000000 frames exceeds the 4 GiB WAV size limit");
    EXPECT_FALSE(std::filesystem::exists(temp / "out.wav"));

    // Just under the limit the merge would go ahead (checked by arithmetic, not by writing 4 GiB).
    EXPECT_EQ(wav_max_data_bytes / 4, 1'073'741'814u);
}

}
}
