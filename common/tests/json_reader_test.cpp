/*
 * Pins down what parse accepts, the Value it builds, and the message, line and column of its
 * errors. Many accepted texts are checked by writing the Value back in compact form, which shows
 * member order and number form along with the content. Most refused texts go through
 * expect_errors, which compares complete errors. ParseOptions changes the nesting limit and the
 * treatment of repeated members, and a third argument to parse collects the repeats. Lines start
 * at 1, and the column is the number of bytes read on the line so far, so it is 0 right after a
 * line feed.
 */
#include "common/json/json_reader.h"

#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace zarn::common::json {

// The test library finds this by argument-dependent lookup, which looks in the namespace of
// ParseError and not in an unnamed one inside it. Moved into the unnamed namespace below, it would
// no longer be picked up when an error is printed.
void PrintTo(ParseError const& error, std::ostream* out)
{
    *out << '"' << error.to_string() << '"';
}

namespace {

struct KindCase {
    char const* input;
    Value::value_t kind;
    char const* written;
};

TEST(JsonReader, NumbersKeepTheirKind)
{
    using Kind = Value::value_t;
    // Plain digits become unsigned up to 18446744073709551615, which is 2^64 - 1, and digits after
    // a minus sign become signed down to -9223372036854775808, which is -2^63. One step beyond
    // either end gives a double, with its rounding. Minus zero has to be a float because an
    // integer can't hold its sign. 4e-324 lies nearest to the smallest double above zero, whose
    // shortest form is 5e-324.
    KindCase const cases[] = {
        { "0", Kind::number_unsigned, "0" },
        { "7", Kind::number_unsigned, "7" },
        { "18446744073709551615", Kind::number_unsigned, "18446744073709551615" },
        { "-7", Kind::number_integer, "-7" },
        { "-9223372036854775808", Kind::number_integer, "-9223372036854775808" },
        // Whole numbers beyond 64 bits, and minus zero, are floats.
        { "18446744073709551616", Kind::number_float, "1.8446744073709552e+19" },
        { "-9223372036854775809", Kind::number_float, "-9.223372036854776e+18" },
        { "123456789012345678901234567890", Kind::number_float, "1.2345678901234568e+29" },
        { "-0", Kind::number_float, "-0.0" },
        // A point or an exponent makes a float.
        { "1.0", Kind::number_float, "1.0" },
        { "1e2", Kind::number_float, "100.0" },
        { "1E+2", Kind::number_float, "100.0" },
        { "2.5E-3", Kind::number_float, "0.0025" },
        { "-0.0", Kind::number_float, "-0.0" },
        { "0.1", Kind::number_float, "0.1" },
        { "1.7976931348623157e308", Kind::number_float, "1.7976931348623157e+308" },
        { "4e-324", Kind::number_float, "5e-324" },
        // Too small for a double: zero. Exponents beyond 32 bits too, when they make it small.
        { "1e-400", Kind::number_float, "0.0" },
        { "-1e-400", Kind::number_float, "-0.0" },
        { "0e99999999999", Kind::number_float, "0.0" },
        { "0.000e99999999999", Kind::number_float, "0.0" },
        { "1e-99999999999", Kind::number_float, "0.0" },
        { "-1e-99999999999", Kind::number_float, "-0.0" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.input);
        auto const value = parse(test_case.input);
        ASSERT_TRUE(value.has_value()) << value.error().to_string();
        EXPECT_EQ(value->type(), test_case.kind);
        EXPECT_EQ(write(*value), test_case.written);
    }
}

TEST(JsonReader, LiteralsAndWhitespace)
{
    auto const value = parse(" \t\r\n[ \t\r\ntrue ,false,null\t]\r\n ");
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(write(*value), "[true,false,null]");
}

struct StringCase {
    char const* input;
    std::string decoded;
};

TEST(JsonReader, StringEscapesDecodeToUtf8)
{
    // Characters above U+FFFF are escaped as two halves: D83D and DE00 give 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600, which is f0 9f 98 80 in UTF-8. DBFF with DFFF is the highest pair,
    // U+10FFFF. Hex digits may be in either case.
    StringCase const cases[] = {
        { R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t" },
        { R"("\u0000")", std::string("\0", 1) },
        { R"("\u0041\u00e9\u20AC\uFFFF")", "A\xc3\xa9\xe2\x82\xac\xef\xbf\xbf" },
        { R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80" },
        { R"("\ud83d\ude00")", "\xf0\x9f\x98\x80" },
        { R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf" },
        { R"("")", "" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.input);
        auto const value = parse(test_case.input);
        ASSERT_TRUE(value.has_value()) << value.error().to_string();
        EXPECT_EQ(value->get<std::string>(), test_case.decoded);
    }
}

TEST(JsonReader, SpecialBytesAreFoundAtEveryOffsetOfALongString)
{
    // The scan skips runs of plain bytes several at a time, and a long run more at a time again; a
    // special byte must be seen wherever it falls in such a run.
    for (std::size_t const length : { std::size_t { 20 }, std::size_t { 700 } })
        for (std::size_t offset = 0; offset < length; ++offset) {
            SCOPED_TRACE(offset);
            std::string const before(offset, 'a');
            std::string const after(length - 1 - offset, 'b');

            auto const escaped = parse("\"" + before + "\\n" + after + "\"");
            ASSERT_TRUE(escaped.has_value());
            EXPECT_EQ(escaped->get<std::string>(), before + "\n" + after);

            auto const non_ascii = parse("\"" + before + "\xc3\xa9" + after + "\"");
            ASSERT_TRUE(non_ascii.has_value());
            EXPECT_EQ(non_ascii->get<std::string>(), before + "\xc3\xa9" + after);

            auto const control = parse("\"" + before + "\x1f" + after + "\"");
            ASSERT_FALSE(control.has_value());
            // The opening quote is column 1 and the plain bytes take the next offset columns, so
            // the control byte is at offset + 2.
            EXPECT_EQ(control.error().column, offset + 2);

            // At the last offset nothing follows the added quote, so the text is a valid string
            // and there is no error to expect. Elsewhere the first b comes right after that quote,
            // at offset + 3.
            if (!after.empty()) {
                auto const early_end = parse("\"" + before + "\"" + after);
                ASSERT_FALSE(early_end.has_value());
                EXPECT_EQ(early_end.error(), (ParseError { "trailing characters", 1, offset + 3 }));
            }
        }
}

struct ErrorCase {
    std::string input;
    char const* message;
    std::size_t line;
    std::size_t column;
};

// A case that parses by mistake ends the list here and prints the value that came out; a wrong
// message or position is noted and the list goes on. The ASSERT leaves just this helper, so the
// calling test continues.
void expect_errors(std::initializer_list<ErrorCase> cases, ParseOptions const& options = {})
{
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.input);
        auto const value = parse(test_case.input, options);
        ASSERT_FALSE(value.has_value()) << write(*value);
        EXPECT_EQ(value.error(), (ParseError { test_case.message, test_case.line, test_case.column }));
    }
}

TEST(JsonReader, MalformedTextFailsWithMessageAndPosition)
{
    expect_errors({
        // Nothing there.
        { "", "EOF while parsing a value", 1, 0 },
        { "   ", "EOF while parsing a value", 1, 3 },
        { "\n", "EOF while parsing a value", 2, 0 },
        // Arrays.
        { "[", "EOF while parsing a list", 1, 1 },
        { "[1", "EOF while parsing a list", 1, 2 },
        { "[1,", "EOF while parsing a value", 1, 3 },
        { "[1,]", "trailing comma", 1, 4 },
        { "[1 2]", "expected `,` or `]`", 1, 4 },
        { "[,1]", "expected value", 1, 2 },
        { "[\"a\"}", "expected `,` or `]`", 1, 5 },
        // Objects.
        { "{", "EOF while parsing an object", 1, 1 },
        { R"({"a")", "EOF while parsing an object", 1, 4 },
        { R"({"a" 1})", "expected `:`", 1, 6 },
        { R"({"a":})", "expected value", 1, 6 },
        { R"({"a":1)", "EOF while parsing an object", 1, 6 },
        { R"({"a":1,)", "EOF while parsing a value", 1, 7 },
        { R"({"a":1,})", "trailing comma", 1, 8 },
        { R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8 },
        { R"({"a":1])", "expected `,` or `}`", 1, 7 },
        { "{1:2}", "key must be a string", 1, 2 },
        { R"({"a":1,2:3})", "key must be a string", 1, 8 },
        { "{,}", "key must be a string", 1, 2 },
        // Literals.
        { "nul", "EOF while parsing a value", 1, 3 },
        { "nulx", "expected ident", 1, 4 },
        { "tru e", "expected ident", 1, 4 },
        { "True", "expected value", 1, 1 },
        { "'a'", "expected value", 1, 1 },
        // Anything after the value.
        { "[1]x", "trailing characters", 1, 4 },
        { "[1] [2]", "trailing characters", 1, 5 },
        { "1 2", "trailing characters", 1, 3 },
        // Numbers.
        { "-", "EOF while parsing a value", 1, 1 },
        { "-x", "invalid number", 1, 2 },
        { "+1", "expected value", 1, 1 },
        { ".5", "expected value", 1, 1 },
        { "01", "invalid number", 1, 2 },
        { "-01", "invalid number", 1, 3 },
        { "1.", "EOF while parsing a value", 1, 2 },
        { "1.x", "invalid number", 1, 3 },
        { "1.e5", "invalid number", 1, 3 },
        { "1e", "EOF while parsing a value", 1, 2 },
        { "1e+", "EOF while parsing a value", 1, 3 },
        { "1ex", "invalid number", 1, 3 },
        { "NaN", "expected value", 1, 1 },
        { "1e400", "number out of range", 1, 5 },
        { "-1e400", "number out of range", 1, 6 },
        { "[1.7976931348623159e308]", "number out of range", 1, 23 },
        { "1" + std::string(400, '0'), "number out of range", 1, 401 },
        // An exponent beyond 32 bits stops at the digit that overflows.
        { "1e99999999999", "number out of range", 1, 12 },
        // Strings.
        { "\"abc", "EOF while parsing a string", 1, 4 },
        { "\"\\", "EOF while parsing a string", 1, 2 },
        { R"("\x")", "invalid escape", 1, 3 },
        { R"("\U0041")", "invalid escape", 1, 3 },
        { R"("\u12")", "EOF while parsing a string", 1, 6 },
        { R"("\u12G4")", "invalid escape", 1, 7 },
        { "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3 },
        { "\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 5 },
        { "{\"a\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4 },
        // Surrogates in escapes must pair.
        { R"("\uDC00")", "lone leading surrogate in hex escape", 1, 7 },
        { R"("\uD800")", "unexpected end of hex escape", 1, 8 },
        { R"("\uD800\n")", "unexpected end of hex escape", 1, 9 },
        { R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 13 },
        { R"("\uD800\uD800")", "lone leading surrogate in hex escape", 1, 13 },
        { R"("\uD800)", "EOF while parsing a string", 1, 7 },
        // Only space, tab, line feed and carriage return are whitespace.
        { "\f1", "expected value", 1, 1 },
        { "\xc2\xa0"
          "1",
            "expected value", 1, 1 },
        { "\xef\xbb\xbf{}", "expected value", 1, 1 },
        // Lines count line feeds; the column restarts after each.
        { "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7 },
        { "[1,\n2,\n]", "trailing comma", 3, 1 },
        { "[\r\n1\r\n", "EOF while parsing a list", 3, 0 },
        { "[1]\n\n x", "trailing characters", 3, 2 },
    });
}

TEST(JsonReader, ErrorDisplaysWithItsPosition)
{
    auto const value = parse("[1,]");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().to_string(), "trailing comma at line 1 column 4");
}

// Columns count bytes, not characters: the two quotes and the bytes c0 80 make column 4. The check
// waits for the closing quote, which is why a control character or the end of the text further on
// is reported instead of an earlier bad byte.
TEST(JsonReader, StringsMustBeValidUtf8)
{
    // Reported where the string closes, as for any string whose bytes are not UTF-8.
    expect_errors({
        { "\"\xc0\x80\"", "invalid unicode code point", 1, 4 },         // overlong NUL
        { "\"\xc1\xbf\"", "invalid unicode code point", 1, 4 },         // overlong 2-byte
        { "\"\xe0\x80\x80\"", "invalid unicode code point", 1, 5 },     // overlong 3-byte
        { "\"\xe0\x9f\xbf\"", "invalid unicode code point", 1, 5 },     // overlong U+07FF
        { "\"\xf0\x80\x80\x80\"", "invalid unicode code point", 1, 6 }, // overlong 4-byte
        { "\"\xf0\x8f\xbf\xbf\"", "invalid unicode code point", 1, 6 }, // overlong U+FFFF
        { "\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5 },     // U+D800 encoded
        { "\"\xed\xbf\xbf\"", "invalid unicode code point", 1, 5 },     // U+DFFF encoded
        { "\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 6 }, // U+110000
        { "\"\xf5\x80\x80\x80\"", "invalid unicode code point", 1, 6 },
        { "\"\xff\"", "invalid unicode code point", 1, 3 },
        { "\"\xfe\"", "invalid unicode code point", 1, 3 },
        { "\"\x80\"", "invalid unicode code point", 1, 3 },   // stray continuation
        { "\"a\xe9z\"", "invalid unicode code point", 1, 5 }, // Latin-1
        { "\"\xc3\"", "invalid unicode code point", 1, 3 },   // cut short by the quote
        { "\"\xe2\x82\"", "invalid unicode code point", 1, 4 },
        { "\"\xf0\x9f\x98\"", "invalid unicode code point", 1, 5 },
        { "\"\\n\xff\"", "invalid unicode code point", 1, 5 },
        { "{\"\xff\":1}", "invalid unicode code point", 1, 4 }, // in a member name
        { "[\"ok\",\n\"\xff\"]", "invalid unicode code point", 2, 3 },
        // Other failures inside the same string come first.
        { "\"\xff\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3 },
        { "\"\xff", "EOF while parsing a string", 1, 2 },
        { "\"\xe2\x82", "EOF while parsing a string", 1, 3 },
        // Outside strings any such byte is simply unexpected.
        { "[1]\xff", "trailing characters", 1, 4 },
        { "[\xff]", "expected value", 1, 2 },
    });
}

TEST(JsonReader, WellFormedUtf8AtEveryBoundaryIsKept)
{
    // These are code points at the edges of the encoded lengths, such as U+07FF and U+0800, and on
    // either side of the surrogate range, U+D7FF and U+E000. The byte 7f needs no escape, since
    // the refused control range ends at 1f.
    char const* const texts[] = {
        "\x7f",
        "\xc2\x80",         // U+0080
        "\xdf\xbf",         // U+07FF
        "\xe0\xa0\x80",     // U+0800
        "\xed\x9f\xbf",     // U+D7FF
        "\xee\x80\x80",     // U+E000
        "\xef\xbf\xbf",     // U+FFFF
        "\xf0\x90\x80\x80", // U+10000
        "\xf4\x8f\xbf\xbf", // U+10FFFF
        "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
    };
    for (char const* text : texts) {
        SCOPED_TRACE(text);
        auto const value = parse(std::string("\"") + text + "\"");
        ASSERT_TRUE(value.has_value()) << value.error().to_string();
        EXPECT_EQ(value->get<std::string>(), text);
    }
}

std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each level adds the five bytes {"a":, from which the expected columns below are computed, and
// the innermost object holds 1.
std::string nested_objects(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

TEST(JsonReader, NestingStopsAt127Levels)
{
    EXPECT_TRUE(parse(nested_arrays(127)).has_value());
    EXPECT_TRUE(parse(nested_objects(127)).has_value());
    // Two 126-deep siblings inside one array: levels are counted down again on the way out.
    std::string const inner = nested_arrays(126);
    // Each sibling makes 127 levels together with the outer array. If closing brackets didn't
    // lower the count, the first bracket of the second sibling would be level 128 and fail.
    EXPECT_TRUE(parse("[" + inner + "," + inner + "]").has_value());

    // The column is that of the bracket that opens level 128. With objects alone, 127 prefixes of
    // five bytes come before it, giving 636. Inside an array the outer bracket takes one level and
    // one byte, so it is the 127th brace, at 1 + 630 + 1 = 632.
    expect_errors({
        { nested_arrays(128), "recursion limit exceeded", 1, 128 },
        { nested_objects(128), "recursion limit exceeded", 1, 5 * 127 + 1 },
        { "[" + nested_objects(127) + "]", "recursion limit exceeded", 1, 1 + 5 * 126 + 1 },
        // Far deeper text fails at the same place, without exhausting the stack.
        { std::string(100000, '['), "recursion limit exceeded", 1, 128 },
    });
}

TEST(JsonReader, NestingLimitIsAnOption)
{
    ParseOptions options;
    // The limit itself is allowed: two brackets pass and the third, at column 3, is refused.
    options.max_depth = 2;
    EXPECT_TRUE(parse("[[1]]", options).has_value());
    expect_errors({ { "[[[1]]]", "recursion limit exceeded", 1, 3 } }, options);
}

TEST(JsonReader, RepeatedMemberKeepsTheLastValueAtTheFirstPlace)
{
    // The second "a" replaces the number with an object without moving the member, so the output
    // still has a before b.
    auto const value = parse(R"({"a":1,"b":2,"a":{"x":3}})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write(*value), R"({"a":{"x":3},"b":2})");
}

TEST(JsonReader, RepeatedMemberIsRefusedWhenAsked)
{
    ParseOptions options;
    options.duplicates = DuplicateMembers::Reject;
    // Reported after the repeated name and any whitespace after it.
    expect_errors(
        {
            { R"({"a":1,"b":2,"a":3})", "duplicate field `a`", 1, 16 },
            { R"({"a":1, "a" : 2})", "duplicate field `a`", 1, 12 },
            { "{\"a\":1,\n\"a\"\n:2}", "duplicate field `a`", 3, 0 },
            { R"({"x":{"k":1,"k":2}})", "duplicate field `k`", 1, 15 },
            // The repeat is found before the value after it is read.
            { R"({"a":1,"a":)", "duplicate field `a`", 1, 10 },
        },
        options);
    // The same name in different objects is no repeat.
    EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])", options).has_value());
    // Here a names a member of three objects, one inside the other; the names of an enclosing
    // object don't count against the inner one.
    EXPECT_TRUE(parse(R"({"a":{"a":{"a":1}}})", options).has_value());
}

TEST(JsonReader, RepeatedMembersAreListedWithThePathOfTheirObject)
{
    // The stale entry shows that parse replaces the list and doesn't add to it: it is absent from
    // the expected result.
    std::vector<DuplicateMember> duplicates { DuplicateMember { .object_path = {}, .name = "stale" } };
    auto const value = parse(R"({"a":1,"model":{"k":true,"n":[{"x":1,"x":2}],"k":false},"a":2})", {}, duplicates);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write(*value), R"({"a":2,"model":{"k":false,"n":[{"x":2}]}})");
    // Repeats are listed in the order they are met in the text: x in the first element of n, then
    // k, then a. A path leads to the object holding the repeat, by name through objects and by
    // number through arrays, and is empty for the outermost object.
    std::vector<DuplicateMember> const expected {
        { .object_path = { std::string("model"), std::string("n"), std::size_t { 0 } }, .name = "x" },
        { .object_path = { std::string("model") }, .name = "k" },
        { .object_path = {}, .name = "a" },
    };
    EXPECT_EQ(duplicates, expected);

    EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])", {}, duplicates).has_value());
    EXPECT_TRUE(duplicates.empty());
}

// Gives count distinct members k0, k1 and so on, followed by one more that is named by repeated
// and whose value is a string.
std::string many_members(std::size_t count, std::string_view repeated)
{
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + "\"" + std::string(repeated) + "\":\"again\"}";
}

TEST(JsonReader, RepeatsAreFoundInLargeObjects)
{
    for (std::size_t count : { 16u, 17u, 40u, 1000u }) {
        SCOPED_TRACE(count);
        std::string const text = many_members(count, "k7");
        auto const kept = parse(text);
        ASSERT_TRUE(kept.has_value());
        // The text has count + 1 members, but the last one shares its name with the eighth, so the
        // size stays at count.
        ASSERT_EQ(kept->size(), count);
        auto const members = kept->items().begin();
        EXPECT_EQ(std::next(members, 7).key(), "k7");
        EXPECT_EQ(std::next(members, 7).value(), "again");
        EXPECT_EQ(std::next(members, 8).key(), "k8");

        ParseOptions options;
        options.duplicates = DuplicateMembers::Reject;
        auto const refused = parse(text, options);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "duplicate field `k7`");

        // No other member is called fresh, so this text must pass; a lookup that confused
        // different names would refuse it.
        auto const distinct = parse(many_members(count, "fresh"), options);
        ASSERT_TRUE(distinct.has_value());
        EXPECT_EQ(distinct->size(), count + 1);
    }
}

TEST(JsonReader, LargeDocumentsKeepEveryMemberInOrder)
{
    std::string text = "[";
    for (int i = 0; i < 2000; ++i) {
        if (i > 0)
            text += ',';
        // The names aren't in alphabetical order, so a Value that sorted its members would write
        // score before tags and fail the comparison. A score such as 3.5 is exact in binary and
        // comes back digit for digit.
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i)
            + R"(","tags":["x","y"],"score":)" + std::to_string(i) + ".5}";
    }
    text += "]";
    auto const value = parse(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write(*value), text);
}

}
}
