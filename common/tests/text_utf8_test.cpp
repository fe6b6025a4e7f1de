/*
 * Checks UTF-8 handling from both directions: replacing ill-formed bytes, validating, decoding one
 * code point, encoding one, and trimming white space. The tables concentrate on the boundaries
 * between encoded lengths and on malformed input. The functions are also checked against one
 * another, so a change to what counts as well-formed has to be made consistently.
 */
#include "common/text/utf8.h"

#include <gtest/gtest.h>

namespace zarn::common::text {
namespace {

TEST(TextUtf8, ReplacesEachMaximalIllFormedSequence)
{
    // In E0 80 AF, E0 needs a second byte of at least A0, so it stands alone as ill-formed and the
    // two strays follow: three replacements. F0 9F 98 is a correct beginning cut short, so it
    // gives just one. Literals are split before letters such as b because a hex escape swallows
    // every hex digit after it.
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // "\xEF\xBF\xBD" is U+FFFD.
    const Case cases[] = {
        { "", "" },
        { "/home/user/state.json", "/home/user/state.json" },
        { "/tmp/gr\xC3\xBC\xC3\x9F e/\xE2\x82\xAC/\xF0\x9F\x98\x80",
            "/tmp/gr\xC3\xBC\xC3\x9F e/\xE2\x82\xAC/\xF0\x9F\x98\x80" },
        // The limits of each length.
        { "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF" },
        { "a\xFF"
          "b",
            "a\xEF\xBF\xBD"
            "b" },
        { "caf\xE9", "caf\xEF\xBF\xBD" },
        // A truncated sequence is one replacement, and the byte after it survives.
        { "a\xF0\x9F\x98"
          "b",
            "a\xEF\xBF\xBD"
            "b" },
        { "end\xE2\x82", "end\xEF\xBF\xBD" },
        // Overlong forms, surrogates and code points past U+10FFFF: every byte is its own replacement.
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        // A stray continuation byte.
        { "\x80x", "\xEF\xBF\xBDx" },
        // Unicode's own example of the maximal-subpart rule (chapter 3, U+FFFD substitution).
        { "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(entry.bytes)));
        EXPECT_EQ(utf8_lossy(entry.bytes), entry.text);
        // Text is valid exactly when the replacement leaves it unchanged, so one table serves both
        // functions.
        EXPECT_EQ(is_valid_utf8(entry.bytes), entry.bytes == entry.text);
        EXPECT_TRUE(is_valid_utf8(entry.text));
        // The leading x shows that appending keeps what the string already held.
        std::string appended = "x";
        append_utf8_lossy(appended, entry.bytes);
        EXPECT_EQ(appended, "x" + std::string(entry.text));
    }
}

TEST(TextUtf8, NextCodePointDecodesWellFormedCharactersAndStepsOverBadBytesOneByOne)
{
    // The length is the number of bytes to step over, which lets a caller walk a string. C3 A9
    // gives 3 * 64 + 0x29 = 0xE9 with length 2, leaving the x after it unread. Bad input still
    // advances by 1, so such a walk cannot stall. The truncated E2 82 therefore takes two steps
    // here, although the lossy conversion turns it into a single replacement.
    struct Case {
        std::string_view text;
        char32_t code_point;
        std::size_t length;
    };
    const Case cases[] = {
        { "a", U'a', 1 },
        { "\xC3\xA9x", 0xE9, 2 },
        { "\xE2\x82\xAC", 0x20AC, 3 },
        { "\xF0\x9F\x98\x80", 0x1F600, 4 },
        { "\xF4\x8F\xBF\xBF", 0x10FFFF, 4 },
        // Ill-formed: overlong forms, surrogates, past U+10FFFF, truncated, stray continuation.
        { "\xC0\xAF", 0xFFFD, 1 },
        { "\xE0\x80\xAF", 0xFFFD, 1 },
        { "\xED\xA0\x80", 0xFFFD, 1 },
        { "\xF4\x90\x80\x80", 0xFFFD, 1 },
        { "\xE2\x82", 0xFFFD, 1 },
        { "\x80", 0xFFFD, 1 },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(entry.text)));
        auto const [code_point, length] = next_code_point(entry.text);
        EXPECT_EQ(code_point, entry.code_point);
        EXPECT_EQ(length, entry.length);
    }
}

TEST(TextUtf8, AppendWritesEachCodePointInItsShortestForm)
{
    struct Case {
        char32_t code_point;
        std::string_view bytes;
    };
    const Case cases[] = {
        // The last code point of each length, and the first of the next.
        { U'a', "a" },
        { 0x7F, "\x7F" },
        { 0x80, "\xC2\x80" },
        { 0xFF, "\xC3\xBF" },
        { 0x7FF, "\xDF\xBF" },
        { 0x800, "\xE0\xA0\x80" },
        { 0xFFFF, "\xEF\xBF\xBF" },
        { 0x10000, "\xF0\x90\x80\x80" },
        { 0x10FFFF, "\xF4\x8F\xBF\xBF" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(entry.code_point));
        // The prefix proves that the encoder appends; the decoder check below skips it with
        // substr(1).
        std::string out = "x";
        append_utf8(out, entry.code_point);
        EXPECT_EQ(out, "x" + std::string(entry.bytes));
        // What the encoder writes, the decoder reads back.
        EXPECT_EQ(next_code_point(std::string_view(out).substr(1)),
            (std::pair<char32_t, std::size_t> { entry.code_point, entry.bytes.size() }));
    }
}

TEST(TextUtf8, TrimRemovesUnicodeWhiteSpaceOnlyAtTheEnds)
{
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    // U+00A0, U+3000 and U+2029 are trimmed, but U+200B (E2 80 8B) stays because Unicode does not
    // class it as white space. Text made up of white space alone becomes empty, and an ill-formed
    // FF byte stops the trimming like any other character.
    for (auto const& c : { Case { " \t\na b\r ", "a b" }, Case { "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9", "x" },
             Case { "\xE2\x80\x8Bx", "\xE2\x80\x8Bx" }, Case { "\xC2\x85\xE2\x80\x8A", "" }, Case { "", "" },
             Case { " \xFF ", "\xFF" } }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
    }
    EXPECT_TRUE(is_unicode_white_space(0x3000));
    EXPECT_FALSE(is_unicode_white_space(0x200B));
}

}
}
