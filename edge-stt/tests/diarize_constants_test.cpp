/*
 * Checks how the constants archive of the diarization model is read and validated. Most cases
 * start from a valid set of zip entries, damage one of them, write the result as constants.npz in
 * a temporary folder and compare the exact error text. The values built by expected_constants()
 * serve both as the wanted result of a good read and as the starting point of the direct
 * validation test. Error texts carry the archive path as a prefix, which the fixture strips before
 * the comparison.
 */
#include "edge-stt/diarize/nemotron/diarization_constants.h"

#include "diarize_npz_support.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace zarn::stt;
using namespace zarn::stt::test;
namespace fs = std::filesystem;

fs::path const data = fs::path(ZARN_TEST_DATA_DIR) / "diarize";

// These numbers must agree with both the stored archive in the data folder and
// valid_constant_entries(), since one test compares each of them with this value using ==. They
// also pass validation: silence_embeds has hidden_size 4 values, and 16 cache rows over 8 speakers
// leave 2 per speaker, above the 1 silence frame each needs.
DiarizationConstants expected_constants()
{
    DiarizationConstants c;
    c.hidden_size = 4;
    c.num_speakers = 8;
    c.subsampling_factor = 8;
    c.chunk_length = 6;
    c.chunk_right_context = 1;
    c.fifo_length = 4;
    c.speaker_cache_update_period = 2;
    c.speaker_cache_length = 16;
    c.speaker_cache_silence_frames_per_speaker = 1;
    c.prediction_score_threshold = 0.25;
    c.latest_frames_score_boost = 0.05;
    c.strong_boost_rate = 0.75;
    c.weak_boost_rate = 1.5;
    c.min_positive_scores_rate = 0.5;
    c.silence_embeds = { 0.5f, -0.25f, 0.125f, 1.0f };
    return c;
}

// Gives each test a temporary folder with one archive path in it. A test that reads several
// archives writes them to that same path in turn, so a result belongs to the entries passed last.
class DiarizeConstants : public ::testing::Test {
protected:
    zarn::test::TempFolder folder_ { "zarn-diarize-constants" };

    fs::path archive_path() const { return folder_ / "constants.npz"; }

    std::expected<DiarizationConstants, std::string> read(std::vector<ZipEntry> const& entries)
    {
        zarn::test::write_file(archive_path(), make_zip(entries));
        return read_diarization_constants(folder_.path());
    }

    // The error text without the file prefix that every text but the read failure carries.
    std::string error_of(std::vector<ZipEntry> const& entries)
    {
        // A read that unexpectedly succeeds yields a text no case expects, so the caller's
        // comparison fails with a readable message. The prefix check is an EXPECT because ASSERT
        // macros need a function that returns void.
        auto constants = read(entries);
        if (constants)
            return "read succeeded";
        std::string const prefix = archive_path().string() + ": ";
        EXPECT_EQ(constants.error().substr(0, prefix.size()), prefix);
        // The minimum keeps substr from throwing when the error is shorter than the prefix; the
        // remainder is then empty and the failed prefix check above tells why.
        return constants.error().substr(std::min(prefix.size(), constants.error().size()));
    }
};

// Names are compared whole, with the .npy suffix. A name that matches nothing leaves the valid set
// as it was, and error_of then returns "read succeeded". The parameter `data` hides the folder
// path of the same name.
std::vector<ZipEntry> replaced(std::string const& name, std::string data)
{
    auto entries = valid_constant_entries();
    for (auto& entry : entries)
        if (entry.name == name)
            entry.data = std::move(data);
    return entries;
}

// Like replaced(), this works on a fresh valid set, so cases can't affect one another.
std::vector<ZipEntry> without(std::string const& name)
{
    auto entries = valid_constant_entries();
    std::erase_if(entries, [&](ZipEntry const& entry) { return entry.name == name; });
    return entries;
}

TEST_F(DiarizeConstants, ReadsTheArchiveNumpyWrites)
{
    auto constants = read_diarization_constants(data / "nemotron");
    ASSERT_TRUE(constants.has_value()) << constants.error();
    EXPECT_EQ(*constants, expected_constants());
}

TEST_F(DiarizeConstants, ReadsOurOwnArchiveTheSameWay)
{
    auto constants = read(valid_constant_entries());
    ASSERT_TRUE(constants.has_value()) << constants.error();
    EXPECT_EQ(*constants, expected_constants());
}

TEST_F(DiarizeConstants, AMissingFileIsASystemErrorWithoutFurtherPrefix)
{
    auto constants = read_diarization_constants(folder_ / "absent");
    ASSERT_FALSE(constants.has_value());
    EXPECT_EQ(constants.error(),
        "read " + (folder_ / "absent" / "constants.npz").string() + ": No such file or directory (os error 2)");
}

TEST_F(DiarizeConstants, ACompressedArchiveFailsAtItsFirstEntry)
{
    // The copy needs a path that doesn't exist yet, as copy_file refuses to overwrite by default;
    // no archive may be written in this test before it.
    fs::copy_file(data / "constants_compressed.npz", archive_path());
    auto constants = read_diarization_constants(folder_.path());
    ASSERT_FALSE(constants.has_value());
    EXPECT_EQ(constants.error(), archive_path().string() + ": npz entry 0: compressed entries are not supported");
}

TEST_F(DiarizeConstants, ArchiveAndEntryFaults)
{
    zarn::test::write_file(archive_path(), "not a zip file at all");
    auto not_zip = read_diarization_constants(folder_.path());
    ASSERT_FALSE(not_zip.has_value());
    EXPECT_TRUE(not_zip.error().starts_with(archive_path().string() + ": not an npz archive: ")) << not_zip.error();

    auto encrypted = valid_constant_entries();
    // Bit 0 of a zip entry's flags marks it as encrypted. This fault is reported by position,
    // while the checksum faults below are reported by the entry's name without .npy.
    encrypted[2].flags = 1;
    EXPECT_EQ(error_of(encrypted), "npz entry 2: encrypted entries are not supported");

    // The reader takes the data's place from the local header, so the damage shows as a checksum
    // mismatch rather than as shifted data.
    auto bad_local_header = valid_constant_entries();
    bad_local_header[1].broken_local_header = true;
    EXPECT_EQ(error_of(bad_local_header), "npz entry num_speakers: Invalid checksum");

    auto bad_checksum = valid_constant_entries();
    bad_checksum[3].wrong_checksum = true;
    EXPECT_EQ(error_of(bad_checksum), "npz entry chunk_length: Invalid checksum");
}

TEST_F(DiarizeConstants, EveryEntryMustParseEvenOnesNotUsed)
{
    auto entries = valid_constant_entries();
    // No constant is called `extra`, yet its big-endian type fails the whole read: parsing covers
    // the entries before any key is looked up.
    entries.push_back({ "extra.npy", npy(">f4", "1,", float32_bytes({ 1.0f })) });
    EXPECT_EQ(error_of(entries), "extra: unsupported dtype >f4");

    // Four zero bytes are exactly one int32 for the empty shape, so the size fits and the element
    // type is the sole reason for refusal.
    EXPECT_EQ(error_of(replaced("hidden_size.npy", npy("<i4", "", std::string(4, '\0')))),
        "hidden_size: unsupported dtype <i4");
}

TEST_F(DiarizeConstants, KeysAndTheirForms)
{
    struct Case {
        char const* name;
        std::vector<ZipEntry> entries;
        std::string error;
    };
    // Each case changes one entry, so one rule is at work at a time. The types are strict both
    // ways: 8.0 is refused for an integer and 1 for a float. In the last case 16 cache rows over 8
    // speakers give 2 each, fewer than the 3 silence frames asked for.
    std::vector<Case> const cases {
        { "absent integer", without("fifo_length.npy"), "`fifo_length` missing" },
        { "absent float", without("weak_boost_rate.npy"), "`weak_boost_rate` missing" },
        { "integer stored as float64", replaced("num_speakers.npy", npy_float64(8.0)),
            "`num_speakers` is not a non-negative integer scalar" },
        { "negative integer", replaced("chunk_right_context.npy", npy_int64(-1)),
            "`chunk_right_context` is not a non-negative integer scalar" },
        { "two integers", replaced("chunk_length.npy", npy("<i8", "2,", int64_bytes({ 6, 6 }))),
            "`chunk_length` is not a non-negative integer scalar" },
        { "float stored as int64", replaced("strong_boost_rate.npy", npy_int64(1)),
            "`strong_boost_rate` is not a float scalar" },
        { "float stored as float32", replaced("strong_boost_rate.npy", npy_float32s({ 0.75f }, "")),
            "`strong_boost_rate` is not a float scalar" },
        { "absent silence", without("silence_embeds.npy"), "`silence_embeds` missing" },
        { "silence as float64", replaced("silence_embeds.npy", npy("<f8", "4,", float64_bytes({ 1, 2, 3, 4 }))),
            "`silence_embeds` is not float32" },
        { "silence of the wrong width", replaced("silence_embeds.npy", npy_float32s({ 1, 2, 3 })),
            "silence_embeds has 3 values for hidden_size 4" },
        { "a zero size", replaced("subsampling_factor.npy", npy_int64(0)), "a size constant is zero" },
        { "cache share below its silence slots", replaced("speaker_cache_silence_frames_per_speaker.npy", npy_int64(3)),
            "speaker cache smaller than its silence frames" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.entries), c.error);
    }
}

TEST_F(DiarizeConstants, TheFirstFailingKeyInTableOrderEndsTheReading)
{
    // Two keys are absent and the error names num_speakers, which comes before
    // min_positive_scores_rate in the reader's order. Changing that order changes which error a
    // user sees.
    auto entries = without("min_positive_scores_rate.npy");
    std::erase_if(entries, [](ZipEntry const& entry) { return entry.name == "num_speakers.npy"; });
    EXPECT_EQ(error_of(entries), "`num_speakers` missing");
}

TEST_F(DiarizeConstants, ShapesOnlyCountElements)
{
    // A (1, 1) or (1,) array holds one element and passes as a scalar, and (1, 4) passes as four
    // silence values. Two elements, as at the end of this test, don't.
    auto entries = replaced("hidden_size.npy", npy("<i8", "1, 1", int64_bytes({ 4 })));
    for (auto& entry : entries) {
        if (entry.name == "num_speakers.npy")
            entry.data = npy("<i8", "1,", int64_bytes({ 8 }));
        if (entry.name == "silence_embeds.npy")
            entry.data = npy_float32s({ 0.5f, -0.25f, 0.125f, 1.0f }, "1, 4");
    }
    auto constants = read(entries);
    ASSERT_TRUE(constants.has_value()) << constants.error();
    EXPECT_EQ(*constants, expected_constants());

    EXPECT_EQ(error_of(replaced("latest_frames_score_boost.npy", npy("<f8", "2,", float64_bytes({ 1, 2 })))),
        "`latest_frames_score_boost` is not a float scalar");
}

TEST_F(DiarizeConstants, TheLaterOfTwoEntriesWithOneKeyWins)
{
    auto entries = valid_constant_entries();
    // Keys are entry names with any .npy suffix removed, so `fifo_length` and `fifo_length.npy`
    // collide. Appended last, the plain name wins with 9.
    entries.push_back({ "fifo_length", npy_int64(9) });
    auto later_plain = read(entries);
    ASSERT_TRUE(later_plain.has_value()) << later_plain.error();
    EXPECT_EQ(later_plain->fifo_length, 9u);

    entries = valid_constant_entries();
    // Placed first, the plain entry is overwritten by the regular one, which holds 4. Position
    // decides, not the form of the name.
    entries.insert(entries.begin(), { "fifo_length", npy_int64(9) });
    auto later_npy = read(entries);
    ASSERT_TRUE(later_npy.has_value()) << later_npy.error();
    EXPECT_EQ(later_npy->fifo_length, 4u);
}

TEST(DiarizeConstantsValidation, ChecksInOrder)
{
    auto c = expected_constants();
    // With the four silence values kept, hidden_size 0 would fail on their count first. Clearing
    // them gets past that check to the one for zero sizes.
    c.silence_embeds.clear();
    c.hidden_size = 0;
    // The silence length is checked before the zero sizes: here it matches hidden_size 0.
    EXPECT_EQ(validate_diarization_constants(c).error(), "a size constant is zero");

    c = expected_constants();
    c.speaker_cache_length = 8; // one row per speaker, one silence slot each: still enough
    EXPECT_TRUE(validate_diarization_constants(c).has_value());
    // Whole rows per speaker count: 8 rows over 8 speakers give 1 each, but 7 give 0 by integer
    // division, below the 1 silence frame required.
    c.speaker_cache_length = 7;
    EXPECT_EQ(validate_diarization_constants(c).error(), "speaker cache smaller than its silence frames");
}

}
