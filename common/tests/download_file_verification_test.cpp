/*
 * Exercises a file check that combines a size comparison, a marker file beside the model and a
 * full SHA-256 hash. The table puts a file and a marker on disk, runs the check once and looks at
 * both the answer and the marker, since a successful hash should leave the digest there for the
 * next call. Wrong content of the right size is the probe: a true answer for it can only come from
 * the marker. Separate tests cover what a row can't express, such as two calls in a row or a
 * folder in the marker's place.
 */
#include "common/download/file_verification.h"

#include "common/crypto/sha256.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

namespace zarn::common::download {
namespace {

using test::read_file;
using test::TempFolder;
using test::write_file;

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which a plain char may hold.
std::string upper(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string const content = "a tiny model file, standing in for gigabytes of weights\n";
// Computed from content at start-up, so it must stay below it: variables in one source file are
// initialised in order of declaration.
std::string const digest = crypto::sha256_hex(content);
// A well-formed digest of some other text, so a marker holding it is stale by its value and not by
// its format.
std::string const other_digest = crypto::sha256_hex(std::string("something else"));

TEST(ModelFileVerificationTest, MarkerPathAppendsVerified)
{
    EXPECT_EQ(verified_marker_path("/m/parakeet/encoder.int8.onnx"),
        std::filesystem::path("/m/parakeet/encoder.int8.onnx.verified"));
}

// Each row puts a file (or none) and a marker (or none) on disk and checks the answer and what the
// marker holds afterwards.
struct VerificationCase {
    char const* name;
    // None: no file is written, which is the missing-file case.
    std::optional<std::string> file_content;
    std::optional<std::string> marker_before;
    std::string expected_digest;
    bool expected_result;
    // The marker afterwards; none: no marker file.
    std::optional<std::string> marker_after;
};

class ModelFileVerificationCases : public testing::TestWithParam<VerificationCase> { };

TEST_P(ModelFileVerificationCases, AnswersAndLeavesTheMarker)
{
    auto const& row = GetParam();
    TempFolder folder("zarn-verify");
    auto const path = folder / "encoder.int8.onnx";
    auto const marker = verified_marker_path(path);
    if (row.file_content)
        write_file(path, *row.file_content);
    if (row.marker_before)
        write_file(marker, *row.marker_before);

    // The expected size is that of content in every row, whatever the row puts on disk. That is
    // how the files one byte short or long become size mismatches.
    EXPECT_EQ(verify_file_sha256(path, content.size(), row.expected_digest), row.expected_result);

    if (row.marker_after) {
        // Compared byte for byte: trimming or ignoring letter case while matching must not alter
        // the stored marker.
        EXPECT_EQ(read_file(marker), *row.marker_after);
    } else {
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

// As long as content, so it passes the size check and only a hash can tell the two apart.
std::string const same_size_other_content = std::string(content.size(), 'x');

// Row names become part of the test names, so they must be unique and hold only letters, digits or
// underscores. The non-text marker is built with an explicit length of 4 because its third byte is
// zero, which would end a plain C string after two bytes.
INSTANTIATE_TEST_SUITE_P(Rules, ModelFileVerificationCases,
    testing::Values(
        VerificationCase { "CorrectFileWithoutMarkerIsHashedAndMarked", content, std::nullopt, digest, true, digest },
        // The marker keeps the catalogue's text exactly, whatever its letter case.
        VerificationCase {
            "MarkerTakesTheExpectedTextAsGiven", content, std::nullopt, upper(digest), true, upper(digest) },
        VerificationCase { "WrongContentWithoutMarkerFailsAndWritesNothing", same_size_other_content, std::nullopt,
            digest, false, std::nullopt },
        // A matching marker is trusted without hashing: the content is not looked at.
        VerificationCase { "MatchingMarkerIsTrusted", same_size_other_content, digest, digest, true, digest },
        VerificationCase {
            "MarkerInUpperCaseMatches", same_size_other_content, upper(digest), digest, true, upper(digest) },
        VerificationCase { "MarkerIsTrimmed", same_size_other_content, " \t" + digest + "\r\n", digest, true,
            " \t" + digest + "\r\n" },
        // A stale marker is never trusted: a full hash decides, and a match replaces the marker.
        VerificationCase { "StaleMarkerWithCorrectFileIsReplaced", content, other_digest, digest, true, digest },
        VerificationCase {
            "StaleMarkerWithWrongFileIsLeftAlone", same_size_other_content, other_digest, digest, false, other_digest },
        VerificationCase { "MarkerWithDigestAndMoreDoesNotMatch", same_size_other_content, digest + " extra", digest,
            false, digest + " extra" },
        VerificationCase {
            "NonTextMarkerIsSkipped", content, std::string("\xff\xfe\x00\x01", 4), digest, true, digest },
        VerificationCase { "MissingFileFails", std::nullopt, digest, digest, false, digest },
        // The size is checked before the marker is read.
        VerificationCase { "OneByteShortFailsDespiteMarker", content.substr(1), digest, digest, false, digest },
        VerificationCase { "OneByteLongFailsDespiteMarker", content + "!", digest, digest, false, digest }),
    [](testing::TestParamInfo<VerificationCase> const& info) { return std::string(info.param.name); });

TEST(ModelFileVerificationTest, SecondCheckTrustsTheMarkerTheFirstWrote)
{
    TempFolder folder("zarn-verify");
    auto const path = folder / "tokens.txt";
    write_file(path, content);
    // No marker exists yet, so this call has to hash the file and write one. If it fails the test
    // stops, as the second check would then prove nothing.
    ASSERT_TRUE(verify_file_sha256(path, content.size(), digest));

    // Same size, other bytes: only a check that skips hashing still says yes.
    write_file(path, same_size_other_content);
    EXPECT_TRUE(verify_file_sha256(path, content.size(), digest));
}

TEST(ModelFileVerificationTest, HashesThroughASmallBufferInManyReads)
{
    TempFolder folder("zarn-verify");
    auto const path = folder / "decoder.onnx";
    std::string big;
    for (int i = 0; i < 1000; ++i)
        big += "block " + std::to_string(i) + ";";
    write_file(path, big);

    // The text is 9,890 bytes long, so a 7-byte buffer needs at least 1,413 reads, and the last
    // can't fill the buffer because 9,890 is not a multiple of 7.
    FileVerificationLimits const limits { .read_buffer_bytes = 7 };
    EXPECT_TRUE(verify_file_sha256(path, big.size(), crypto::sha256_hex(big), limits));
    EXPECT_EQ(read_file(verified_marker_path(path)), crypto::sha256_hex(big));
}

TEST(ModelFileVerificationTest, OversizedMarkerIsNotReadButTheFileIsHashed)
{
    TempFolder folder("zarn-verify");
    auto const path = folder / "joiner.onnx";
    write_file(path, content);
    // Trimmed, this marker would equal the digest and could be left as it is. Finding the bare
    // digest there afterwards shows that its size ruled it out and that the hash replaced it.
    write_file(verified_marker_path(path), digest + std::string(5000, ' '));

    EXPECT_TRUE(verify_file_sha256(path, content.size(), digest));
    EXPECT_EQ(read_file(verified_marker_path(path)), digest);
}

TEST(ModelFileVerificationTest, UnwritableMarkerStillVerifies)
{
    TempFolder folder("zarn-verify");
    auto const path = folder / "encoder.onnx";
    write_file(path, content);
    // A folder where the marker would go: it cannot be replaced by a file.
    std::filesystem::create_directory(verified_marker_path(path));

    EXPECT_TRUE(verify_file_sha256(path, content.size(), digest));
    // Failing to record the result must not change the answer, nor may the folder be removed to
    // make room for the marker.
    EXPECT_TRUE(std::filesystem::is_directory(verified_marker_path(path)));
}

TEST(ModelFileVerificationTest, FollowsLinks)
{
    TempFolder folder("zarn-verify");
    write_file(folder / "real.onnx", content);
    std::filesystem::create_symlink(folder / "real.onnx", folder / "link.onnx");

    // The expected size is that of the linked file; a check that measured the link itself would
    // see the length of its stored path.
    EXPECT_TRUE(verify_file_sha256(folder / "link.onnx", content.size(), digest));
}

}
}
