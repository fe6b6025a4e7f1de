#include "common/files/private_temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace zarn::common::files {
namespace {

TEST(PrivateTempFolder, IsOnlyOursEachTimeAndGoesWithItsOwner)
{
    auto first = PrivateTempFolder::create("zarn-private-test");
    auto second = PrivateTempFolder::create("zarn-private-test");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE((*first)->path(), (*second)->path()) << "a name nobody can know in advance";
    EXPECT_TRUE((*first)->path().filename().string().starts_with("zarn-private-test-"));

    struct stat status { };
    ASSERT_EQ(::lstat((*first)->path().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::getuid());

    auto const path = (*first)->path();
    std::filesystem::create_directories(path / "inner");
    std::ofstream(path / "inner" / "file") << "left behind";
    first->reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

}
}
