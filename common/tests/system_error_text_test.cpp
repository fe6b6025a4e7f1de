/*
 * Checks that an errno value becomes the system's message followed by its number, whether passed
 * as a plain int or as a SystemError, and that the last error can be captured from errno.
 */
#include "common/error/system_error_text.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace zarn::common {
namespace {

TEST(SystemErrorText, CarriesTheSystemMessageAndTheNumber)
{
    struct Case {
        int error_number;
        char const* text;
    };
    const Case cases[] = {
        { ENOENT, "No such file or directory (os error 2)" },
        { EACCES, "Permission denied (os error 13)" },
        { EISDIR, "Is a directory (os error 21)" },
        { 99999, "Unknown error 99999 (os error 99999)" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.error_number);
        EXPECT_EQ(system_error_text(entry.error_number), entry.text);
        EXPECT_EQ(system_error_text(SystemError { entry.error_number }), entry.text);
    }
}

TEST(SystemErrorText, LastCapturesErrnoOfTheFailedCall)
{
    // The missing parent folder makes open fail with ENOENT. The capture follows at once because
    // another failing call could overwrite errno.
    ASSERT_LT(::open("/nonexistent-folder-for-zarn-tests/file", O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(SystemError::last(), SystemError { ENOENT });
}

}
}
