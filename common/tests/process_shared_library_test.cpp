/*
 * Loads a system library and looks up functions in it, with one error text for the whole sequence:
 * the first failure is kept under the name given at construction, and the text stays empty when
 * the steps succeed.
 */
#include "common/process/shared_library.h"

#include <gtest/gtest.h>

namespace zarn::common::process {
namespace {

TEST(SharedLibraryLoad, FindsFunctionsInTheOpenedLibrariesInOrder)
{
    SharedLibraryLoad load("load zlib");
    ASSERT_TRUE(load.open("libz.so.1")) << load.error();
    EXPECT_NE(load.find("zlibVersion"), nullptr);
    EXPECT_EQ(load.error(), "");
}

// The first failure is the one reported; the steps after it change nothing.
TEST(SharedLibraryLoad, TheFirstFailureNamesWhatWasLoaded)
{
    SharedLibraryLoad missing_library("load nothing");
    EXPECT_FALSE(missing_library.open("libzarn-does-not-exist.so.9"));
    EXPECT_TRUE(missing_library.error().starts_with("load nothing: libzarn-does-not-exist.so.9"))
        << missing_library.error();
    EXPECT_FALSE(missing_library.open("libz.so.1")) << "no step after a failure";
    EXPECT_EQ(missing_library.find("zlibVersion"), nullptr);
    EXPECT_TRUE(missing_library.error().starts_with("load nothing: libzarn-does-not-exist.so.9"));

    SharedLibraryLoad missing_function("load zlib");
    ASSERT_TRUE(missing_function.open("libz.so.1"));
    EXPECT_EQ(missing_function.find("zarn_no_such_function"), nullptr);
    EXPECT_EQ(missing_function.find("zarn_another_missing_function"), nullptr);
    // A missing function, unlike a failed open, does not stop later lookups; the second missing
    // name leaves the first error in place.
    EXPECT_NE(missing_function.find("zlibVersion"), nullptr);
    EXPECT_EQ(missing_function.error(), "load zlib: no function zarn_no_such_function");
}

}
}
