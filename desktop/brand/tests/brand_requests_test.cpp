/*
 * Checks the brand request readers, the media type check, the upload timeout and the handling of
 * picked files against exact results. The readers take a parsed JSON value and give back a filled
 * struct or one error string. Files go through two steps, tested apart: picked_paths_check turns a
 * remembered path into its canonical form, and open_picked_file opens the path it is given. These
 * tests use real files and expect Linux errno numbers and a case-sensitive file system.
 */
#include "desktop/brand/brand_upload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/json/json_reader.h"
#include "desktop/brand/brand_http.h"
#include "desktop/brand/picked_paths.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using common::json::Value;

Value json(std::string_view text)
{
    return Value::parse(text);
}

TEST(BrandHttpRequestReading, FieldsAndTheirFaults)
{
    // The lower-case method must come back unchanged, and an empty body must stay distinct from no
    // body: the optional holds an empty string.
    auto full = read_brand_http_request(
        json(R"({"method":"post","url":"https://a.example/","headers":{"X":"1","Y":"2"},"body":""})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->method, "post");
    EXPECT_EQ(full->headers, (BrandHeaders { { "X", "1" }, { "Y", "2" } }));
    EXPECT_EQ(full->body, std::optional<std::string>(""));

    // A null body reads as no body, absent headers give an empty map, and the unknown key is
    // ignored.
    auto bare = read_brand_http_request(json(R"({"method":"GET","url":"u","body":null,"extra":1})"));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->headers.empty());
    EXPECT_EQ(bare->body, std::nullopt);

    struct Bad {
        std::string_view text;
        std::string_view error;
    };
    // Each row has a single fault, so the expected text does not depend on the order in which
    // fields are checked.
    for (auto const& row : std::vector<Bad> {
             { R"({"url":"u"})", "missing field `method`" },
             { R"({"method":"GET"})", "missing field `url`" },
             { R"({"method":1,"url":"u"})", "invalid type: integer `1`, expected a string" },
             { R"({"method":"GET","url":"u","headers":{"X":1}})", "invalid type: integer `1`, expected a string" },
             { R"({"method":"GET","url":"u","headers":[]})", "invalid type: sequence, expected a map" },
             { R"({"method":"GET","url":"u","body":5})", "invalid type: integer `5`, expected a string" },
             { R"("text")", "invalid type: string \"text\", expected struct BrandHttpRequest" },
         }) {
        SCOPED_TRACE(row.text);
        auto read = read_brand_http_request(json(row.text));
        // Asserted first because error() may not be called on a result that holds a value.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.error);
    }
}

TEST(BrandUploadRequestReading, FieldsFilesAndDefaults)
{
    auto read = read_brand_upload_request(json(R"({"url":"https://a.example/up","method":null,
        "fields":{"title":"t"},"files":[{"field":"file","filename":"a.wav","path":"/x"},
        {"field":"f2","filename":"b.txt","content_base64":"Zm9v","content_type":"text/plain"}]})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->method, std::nullopt);
    EXPECT_TRUE(read->headers.empty());
    EXPECT_EQ(read->fields.size(), 1u);
    ASSERT_EQ(read->files.size(), 2u);
    EXPECT_EQ(read->files[0].path, "/x");
    EXPECT_EQ(read->files[1].content_base64, "Zm9v");
    EXPECT_EQ(read->files[1].content_type, "text/plain");

    EXPECT_EQ(read_brand_upload_request(json(R"({"url":"u"})")).error(), "missing field `files`");
    EXPECT_EQ(
        read_brand_upload_request(json(R"({"url":"u","files":[{"field":"f"}]})")).error(), "missing field `filename`");
}

TEST(BrandUploadMediaType, Table)
{
    for (auto text :
        { "audio/wav", "text/plain; charset=utf-8", "multipart/x;a=b;c=\"d e\"", "application/vnd.a+json" }) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(check_media_type(text));
    }
    // Refused cases include an empty side of the slash, a semicolon with no parameter after it, a
    // parameter without a value and an unclosed quote.
    for (auto text :
        { "audio", "", "/wav", "audio/", "audio/wav;", "audio/wav; charset", "a b/c", "text/plain; x=\"open" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(check_media_type(text));
    }
}

TEST(BrandUploadTimeout, GrowsWithThePickedBytesUpToItsCap)
{
    BrandNetTimeouts const timeouts;
    EXPECT_EQ(brand_upload_timeout(timeouts, 0), std::chrono::seconds(120));
    EXPECT_EQ(brand_upload_timeout(timeouts, 131'071), std::chrono::seconds(120));
    // The expected values fit 120 seconds plus one for each full 131,072 bytes: 13,107,200 /
    // 131,072 = 100, so 220.
    EXPECT_EQ(brand_upload_timeout(timeouts, 13'107'200), std::chrono::seconds(220));
    // One byte short of 1,680 full steps counts as 1,679, hence 1,799 seconds.
    EXPECT_EQ(brand_upload_timeout(timeouts, 220'200'959), std::chrono::seconds(1'799));
    EXPECT_EQ(brand_upload_timeout(timeouts, 220'200'960), std::chrono::seconds(1'800));
    // 4,000 steps would give 4,120 seconds, so the cap of 1,800 applies.
    EXPECT_EQ(brand_upload_timeout(timeouts, 524'288'000), std::chrono::seconds(1'800));
}

TEST(BrandPickedPathsCheck, FindsCanonicalFormsAndRefusesTheRest)
{
    test::TempFolder temp("zarn-picked");
    test::write_file(temp / "rec.wav", "RIFF");
    test::write_file(temp / "Rec.wav", "other");
    test::write_file(temp / "other.wav", "x");
    std::filesystem::create_symlink(temp / "rec.wav", temp / "link.wav");
    PickedPaths picked;
    // Picked through the link, yet the check below accepts the target: what counts is the
    // canonical file, not the spelling that was picked.
    ASSERT_TRUE(picked_paths_remember(picked, (temp / "link.wav").string()));
    auto const canonical = std::filesystem::canonical(temp / "rec.wav");

    auto through_target = picked_paths_check(picked, (temp / "rec.wav").string());
    ASSERT_TRUE(through_target) << through_target.error();
    EXPECT_EQ(*through_target, canonical);
    EXPECT_TRUE(picked_paths_check(picked, canonical.string()));
    // Names are case-sensitive here: another letter case is another file.
    std::string const other_case = (temp / "Rec.wav").string();
    EXPECT_EQ(picked_paths_check(picked, other_case).error(),
        "brand_upload: path not picked via brand_pick_files: " + other_case);
    // This path was not picked either, but canonicalisation comes before the lookup, so the error
    // is about the missing file.
    std::string const missing = (temp / "gone.wav").string();
    EXPECT_EQ(picked_paths_check(picked, missing).error(),
        "brand_upload: canonicalize " + missing + ": No such file or directory (os error 2)");
    // A registered file deleted since fails at canonicalisation.
    std::filesystem::remove(temp / "rec.wav");
    EXPECT_EQ(picked_paths_check(picked, canonical.string()).error(),
        "brand_upload: canonicalize " + canonical.string() + ": No such file or directory (os error 2)");
}

TEST(BrandPickedFileOpen, OpensTheFileItselfWithoutWaitingAndRefusesLinksAndFolders)
{
    test::TempFolder temp("zarn-picked-open");
    test::write_file(temp / "rec.wav", "RIFF");
    std::filesystem::create_symlink(temp / "rec.wav", temp / "link.wav");
    std::filesystem::create_directories(temp / "folder");
    ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);

    auto file = open_picked_file(temp / "rec.wav");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size_bytes, 4u);
    char bytes[8] {};
    // The buffer is larger than the file, so a count of 4 also shows that the descriptor still
    // stood at the start.
    EXPECT_EQ(::read(file->fd.get(), bytes, sizeof(bytes)), 4);
    EXPECT_EQ(std::string_view(bytes, 4), "RIFF");

    // A link where the check saw a file is not followed.
    auto link = open_picked_file(temp / "link.wav");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "Too many levels of symbolic links (os error 40)");
    auto folder = open_picked_file(temp / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
    // A FIFO without a writer opens at once (the caller may be a worker of the runtime).
    auto pipe = open_picked_file(temp / "pipe");
    // An open that waited for a writer would hang the test instead of failing it. The pipe is
    // accepted with size 0, so that size does not prove there is nothing to read.
    ASSERT_TRUE(pipe) << pipe.error();
    EXPECT_EQ(pipe->size_bytes, 0u);
}

}
}
