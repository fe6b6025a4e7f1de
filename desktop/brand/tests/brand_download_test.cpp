/*
 * Runs the download helpers against real folders: turning a suggested name into a usable one,
 * writing under the next free name, and replacing a chosen file. The tests that write make a
 * temporary folder of their own, so the numbering of names and the entry counts do not depend on
 * other tests. They compare what is on disk as well as the returned value, and they pin the error
 * texts word for word.
 */
#include "desktop/brand/brand_download.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

// Binary mode keeps the bytes as they are for the comparison. A file that cannot be opened reads
// as an empty string rather than as an error.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BrandSanitizeFileName, Table)
{
    struct Row {
        std::string_view suggested;
        std::string_view expected;
    };
    // Replacement counts characters, not bytes: U+202E takes three bytes and becomes one "_",
    // while \x7F followed by the two-byte U+0080 becomes two. A device name must be the whole
    // stem, so "CON " with its space and LPT10 are left alone.
    std::vector<Row> const rows {
        // Only the last path component counts.
        { "../../notes.txt", "notes.txt" },
        { "C:\\Users\\x\\evil.dll", "evil.dll" },
        { "docs/", "download" },
        { "a\\", "download" },
        // Reserved and invisible characters become "_", one for one.
        { "report?.pdf", "report_.pdf" },
        { "a\tb.txt", "a_b.txt" },
        { "evil\xE2\x80\xAEtxt.exe", "evil_txt.exe" },
        { "a:b*c|d<e>f\"g", "a_b_c_d_e_f_g" },
        { "zero\xE2\x80\x8Bwidth", "zero_width" },
        { "keep\xE2\x81\xA5", "keep\xE2\x81\xA5" }, // U+2065 stays
        { "\x7F\xC2\x80", "__" },
        // Trailing dots and spaces go; leading ones stay.
        { "file. . ", "file" },
        { "...", "download" },
        { " ", "download" },
        { "", "download" },
        { "  .profile", "  .profile" },
        // Device names get a "_" after the stem.
        { "CON.txt", "CON_.txt" },
        { "nul", "nul_" },
        { "com3.tar.gz", "com3_.tar.gz" },
        { "LPT9", "LPT9_" },
        { "LPT10.txt", "LPT10.txt" },
        { "COM0.txt", "COM0.txt" },
        { "CON .txt", "CON .txt" },
        { "console.txt", "console.txt" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.suggested);
        EXPECT_EQ(brand_sanitize_file_name(row.suggested), row.expected);
    }
    // The steps combined: the path is first cut to a?.pdf, then the question mark is replaced.
    EXPECT_EQ(brand_sanitize_file_name("..\\a?.pdf"), "a_.pdf");
}

TEST(BrandWriteUniqueFile, TakesTheNextFreeName)
{
    test::TempFolder temp("zarn-download");
    struct Row {
        std::string_view name;
        std::string_view first;
        std::string_view second;
        std::string_view third;
    };
    // The number goes before the last dot, so archive.tar.gz splits into archive.tar and gz. A
    // leading dot starts no extension, which is why .env is numbered at its end.
    std::vector<Row> const rows {
        { "report.pdf", "report.pdf", "report (1).pdf", "report (2).pdf" },
        { "archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz" },
        { ".env", ".env", ".env (1)", ".env (2)" },
        { "download", "download", "download (1)", "download (2)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        for (auto expected : { row.first, row.second, row.third }) {
            // The content written is the expected name itself, so reading it back shows which of
            // the three calls made which file.
            auto written = brand_write_unique_file(temp.path(), row.name, std::string(expected));
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(*written, temp.path() / expected);
            EXPECT_EQ(read_file(*written), expected);
        }
    }
}

TEST(BrandWriteUniqueFile, NeverTouchesAnExistingFileAndUsesTheUsersModes)
{
    test::TempFolder temp("zarn-download");
    test::write_file(temp / "report.pdf", "old");
    // The mask belongs to the whole process, so it is changed for this one call and put back
    // before an assertion can leave the test. Under 022 a file created with mode 0666 ends up as
    // 0644.
    auto const old_mask = ::umask(022);
    auto written = brand_write_unique_file(temp.path(), "report.pdf", "");
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->filename(), "report (1).pdf");
    EXPECT_EQ(read_file(temp / "report.pdf"), "old");
    EXPECT_EQ(read_file(*written), "");
    struct stat info { };
    ASSERT_EQ(::stat(written->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(BrandWriteUniqueFile, FailuresNameTheirStepAndLeaveNothing)
{
    test::TempFolder temp("zarn-download");
    auto missing = brand_write_unique_file(temp / "absent", "a.txt", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error(), "create " + (temp / "absent" / "a.txt").string() + ": No such file or directory (os error 2)");

    test::write_file(temp / "a.txt", "");
    test::write_file(temp / "a (1).txt", "");
    test::write_file(temp / "a (2).txt", "");
    // The limit counts the plain name too: a.txt, a (1).txt and a (2).txt use up the three
    // candidates, so the free a (3).txt is not tried.
    auto full = brand_write_unique_file(temp.path(), "a.txt", "x", 3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "no free name for \"a.txt\" in " + temp.path().string() + " after 3 candidates");
    // Just the three files made above; the failed call has added none.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 3);
}

TEST(BrandWriteFile, ReplacesTheChosenFileWhole)
{
    test::TempFolder temp("zarn-save");
    test::write_file(temp / "chosen.pdf", "old content");
    test::write_file(temp / "chosen.tmp", "a file of the user's");
    ASSERT_TRUE(brand_write_file(temp / "chosen.pdf", "new"));
    EXPECT_EQ(read_file(temp / "chosen.pdf"), "new");
    // No file of the user's is used as the temporary file.
    EXPECT_EQ(read_file(temp / "chosen.tmp"), "a file of the user's");
    // Two entries mean that the replacement has left no temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 2);

    auto failed = brand_write_file(temp / "absent" / "chosen.pdf", "new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
        "write " + (temp / "absent" / "chosen.pdf").string() + ": No such file or directory (os error 2)");
}

}
}
