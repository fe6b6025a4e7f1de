/*
 * Writes small images with the PNG writer, reads them back through libpng and compares header and
 * pixels. The writer must create a new file that only its owner can read and write, and must
 * refuse a path that already exists. The last test puts the fake capture through the same reading
 * back, and checks its chosen failure and its counters.
 */
#include "platform/screen/png_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/screen/screen_capture_fake.h"
#include "platform/tests/screen_png_support.h"
#include "testing/temp_folder.h"

namespace zarn::platform::screen {
namespace {

TEST(ScreenPngWriter, WritesRgbRowsTopToBottom)
{
    zarn::test::TempFolder temp("zarn-png");
    // 3 × 2: the first row red, green, blue; the second row white, black, grey.
    std::vector<std::uint8_t> const rgb {
        255, 0, 0, 0, 255, 0, 0, 0, 255,       //
        255, 255, 255, 0, 0, 0, 128, 128, 128, //
    };
    // Rows are packed without padding, 9 bytes each here, so the 18 bytes read back can be
    // compared as a whole.
    ASSERT_TRUE(write_rgb_png(temp / "shot.png", 3, 2, rgb));

    auto image = test::read_png(temp / "shot.png");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->bit_depth, 8);
    EXPECT_EQ(image->color_type, test::png_color_type_rgb);
    EXPECT_EQ(image->rgb, rgb);
}

TEST(ScreenPngWriter, CreatesAPrivateFileWhateverTheUmask)
{
    zarn::test::TempFolder temp("zarn-png");
    std::vector<std::uint8_t> const one_pixel { 1, 2, 3 };
    // With an empty umask no permission bit is masked out, so the 0600 found below must come from
    // the mode the writer itself asks for.
    mode_t const previous = ::umask(0);
    auto written = write_rgb_png(temp / "shot.png", 1, 1, one_pixel);
    ::umask(previous);
    // Checked only once the umask is restored: it belongs to the whole process, and a failing
    // ASSERT here would otherwise leave it at 0 for the tests that follow.
    ASSERT_TRUE(written) << written.error();
    struct stat status { };
    ASSERT_EQ(::stat((temp / "shot.png").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    auto image = test::read_png(temp / "shot.png");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->pixel(0, 0), (test::PngImage::Rgb { 1, 2, 3 }));
}

TEST(ScreenPngWriter, NeverWritesThroughWhatIsAlreadyThereAndReportsWhatFails)
{
    zarn::test::TempFolder temp("zarn-png");
    std::vector<std::uint8_t> const one_pixel { 1, 2, 3 };

    // A file, or a link planted towards another file, is left as it is.
    zarn::test::write_file(temp / "shot.png", "an older file");
    zarn::test::write_file(temp / "target", "someone else's file");
    std::filesystem::create_symlink(temp / "target", temp / "link.png");
    // Both names give the same error, as creation fails if anything has that name, even a link. If
    // the link were followed, the picture would replace the contents of "target".
    for (char const* name : { "shot.png", "link.png" }) {
        SCOPED_TRACE(name);
        auto refused = write_rgb_png(temp / name, 1, 1, one_pixel);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "File exists (os error 17)");
    }
    EXPECT_EQ(zarn::test::read_file(temp / "shot.png"), "an older file");
    EXPECT_EQ(zarn::test::read_file(temp / "target"), "someone else's file");

    auto missing_folder = write_rgb_png(temp / "no-such-folder" / "shot.png", 1, 1, one_pixel);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");

    // A 2 × 2 image needs 2 × 2 × 3 = 12 bytes and the buffer holds 3, so the writer has to refuse
    // it instead of reading past the end.
    auto short_buffer = write_rgb_png(temp / "short.png", 2, 2, one_pixel);
    ASSERT_FALSE(short_buffer);
    EXPECT_EQ(short_buffer.error(), "pixel buffer is shorter than the image");
}

TEST(ScreenCaptureFake, WritesItsColourOrFailsWithTheChosenText)
{
    zarn::test::TempFolder temp("zarn-png");
    ScreenCaptureFake fake(5, 4, { 200, 100, 50 });
    ASSERT_TRUE(fake.capture_png(temp / "a.png"));
    auto image = test::read_png(temp / "a.png");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 5u);
    EXPECT_EQ(image->height, 4u);
    // The last pixel of a 5 × 4 image, so the colour reaches the far corner.
    EXPECT_EQ(image->pixel(4, 3), (test::PngImage::Rgb { 200, 100, 50 }));

    fake.fail_with("BitBlt: gone");
    auto failed = fake.capture_png(temp / "b.png");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "BitBlt: gone");
    EXPECT_FALSE(std::filesystem::exists(temp / "b.png"));
    // Both attempts count as started, but only the successful one as written.
    EXPECT_EQ(fake.started(), 2u);
    EXPECT_EQ(fake.written().size(), 1u);
}

}
}
