/*
 * Checks that a picked file is stored under its canonical path, so that it is found again through
 * dots or a symlink, and that a path which cannot be resolved is refused and not stored.
 */
#include "desktop/brand/picked_paths.h"

#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zarn::desktop {
namespace {

TEST(BrandPickedPaths, RemembersTheCanonicalPath)
{
    zarn::test::TempFolder temp("zarn-picked");
    // The temp folder may itself lie behind a symlink, so the expected path is built from its
    // canonical form.
    auto const canonical_folder = std::filesystem::canonical(temp.path());
    std::filesystem::create_directories(temp / "sub");
    zarn::test::write_file(temp / "rec.wav", "RIFF");
    std::filesystem::create_symlink(temp / "rec.wav", temp / "link.wav");

    PickedPaths picked;
    EXPECT_FALSE(picked.contains(temp / "rec.wav"));
    auto through_dots = picked_paths_remember(picked, (temp / "sub" / ".." / "rec.wav").string());
    ASSERT_TRUE(through_dots) << through_dots.error();
    EXPECT_EQ(*through_dots, (PickedFile { .path = (canonical_folder / "rec.wav").string(), .name = "rec.wav" }));
    auto through_link = picked_paths_remember(picked, (temp / "link.wav").string());
    ASSERT_TRUE(through_link) << through_link.error();
    // The name comes from the resolved file as well: picking "link.wav" gives "rec.wav".
    EXPECT_EQ(through_link->name, "rec.wav");

    EXPECT_TRUE(picked.contains(temp / "rec.wav"));
    EXPECT_TRUE(picked.contains(temp / "link.wav"));
    // Remembering a file does not admit the folder that its path went through.
    EXPECT_FALSE(picked.contains(temp / "sub"));
}

TEST(BrandPickedPaths, RefusesAFileThatDoesNotExist)
{
    zarn::test::TempFolder temp("zarn-picked");
    PickedPaths picked;
    std::string const missing = (temp / "gone.wav").string();
    auto remembered = picked_paths_remember(picked, missing);
    ASSERT_FALSE(remembered);
    EXPECT_EQ(remembered.error(), "register " + missing + ": canonicalize: No such file or directory (os error 2)");
    EXPECT_FALSE(picked.contains(missing));
}

}
}
