#include "common/files/path_text.h"

#include <gtest/gtest.h>

namespace zarn::common::files {
namespace {

TEST(FilesPathText, ReplacesEachMaximalIllFormedSequence)
{
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // "\xEF\xBF\xBD" is U+FFFD.
    const Case cases[] = {
        { "/home/user/state.json", "/home/user/state.json" },
        { "/tmp/gr\xC3\xBC\xC3\x9F e/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/tmp/gr\xC3\xBC\xC3\x9F e/\xE2\x82\xAC/\xF0\x9F\x98\x80" },
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
        // A truncated sequence is one replacement, and the byte after it survives.
        { "a\xF0\x9F\x98" "b", "a\xEF\xBF\xBD" "b" },
        { "end\xE2\x82", "end\xEF\xBF\xBD" },
        // Overlong forms, surrogates and code points past U+10FFFF: every byte is its own replacement.
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        // A stray continuation byte.
        { "\x80x", "\xEF\xBF\xBDx" },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(entry.bytes));
        EXPECT_EQ(utf8_lossy(entry.bytes), entry.text);
        EXPECT_EQ(path_text(std::filesystem::path(std::string(entry.bytes))), entry.text);
    }
}

}
}
