#include "common/files/path_text.h"

#include <gtest/gtest.h>

namespace zarn::common::files {
namespace {

TEST(FilesPathText, ShowsBytesThatAreNotUtf8AsReplacementCharacters)
{
    EXPECT_EQ(path_text("/tmp/gr\xC3\xBC\xC3\x9F e/\xE2\x82\xAC"), "/tmp/gr\xC3\xBC\xC3\x9F e/\xE2\x82\xAC");
    EXPECT_EQ(path_text("/home/caf\xE9/rec.wav"), "/home/caf\xEF\xBF\xBD/rec.wav");
    EXPECT_EQ(path_text("/a\xF0\x9F\x98/b"), "/a\xEF\xBF\xBD/b");
}

}
}
