/*
 * Pins the exact wording of JSON decoding errors. describe_unexpected turns a parsed value into a
 * phrase such as "integer `5`", and the message builders put such phrases, field names or variant
 * names into full sentences. Both tests compare whole strings, so any change of wording, quoting
 * or punctuation shows up here.
 */
#include "common/json/json_messages.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zarn::common::json {
namespace {

// Text that does not parse fails the test but still yields a default Value, so the table can be
// built and the other rows run.
Value json(std::string_view text)
{
    auto value = parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : Value();
}

// The description is both the expected text and the trace label of its row.
struct DescribeCase {
    Value value;
    char const* description;
};

TEST(JsonMessages, FoundValuesAreDescribedByKind)
{
    // NaN and infinity cannot be written in JSON, so those rows build the Value directly.
    DescribeCase const cases[] = {
        { json("null"), "null" },
        { json("true"), "boolean `true`" },
        { json("false"), "boolean `false`" },
        { json("5"), "integer `5`" },
        { json("-5"), "integer `-5`" },
        { json("18446744073709551615"), "integer `18446744073709551615`" },
        { json("1.5"), "floating point `1.5`" },
        { json("1"), "integer `1`" },
        { json("1.0"), "floating point `1.0`" },
        { json("1e16"), "floating point `1e+16`" },
        { json("-0"), "floating point `-0.0`" },
        { Value(std::numeric_limits<double>::quiet_NaN()), "floating point `NaN`" },
        { Value(-std::numeric_limits<double>::infinity()), "floating point `-inf`" },
        { json(R"("a\"b")"), R"(string "a\"b")" },
        { json(R"("back\\slash")"), R"(string "back\\slash")" },
        { json(R"("")"), R"(string "")" },
        { json(R"("caf\u00e9")"), "string \"caf\xc3\xa9\"" },
        { json(R"("line\nbreak\ttab\u0001\u0000")"), R"(string "line\nbreak\ttab\u{1}\0")" },
        { json("[1]"), "sequence" },
        { json("[]"), "sequence" },
        { json("{}"), "map" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.description);
        EXPECT_EQ(describe_unexpected(test_case.value), test_case.description);
    }
}

// The list of allowed names reads differently by length: none gives "there are no variants", one
// gives "expected `a`", two are joined by "or", and three or more become "expected one of" with
// commas. Fields follow the same pattern.
TEST(JsonMessages, TextsOfEachFailure)
{
    // An array cannot have zero elements, so this one holds a dummy and the rows take first(0) of
    // it to get an empty span.
    constexpr std::string_view none[] = { "" };
    constexpr std::string_view one[] = { "native" };
    constexpr std::string_view two[] = { "one_password", "native" };
    constexpr std::string_view blocks[] = { "text", "image", "audio", "resource_link", "resource" };
    // The builders run while the table is being filled, so text already holds the finished
    // message. Some rows pass a span and others a braced list, which keeps both ways of calling
    // covered.
    struct {
        std::string text;
        char const* expected;
    } const cases[] = {
        { invalid_type(describe_unexpected(json("5")), "a string"), "invalid type: integer `5`, expected a string" },
        { invalid_type("null", "internally tagged enum ContentBlock"),
            "invalid type: null, expected internally tagged enum ContentBlock" },
        { invalid_value(unexpected_unsigned(70000), "u16"), "invalid value: integer `70000`, expected u16" },
        { invalid_value(unexpected_string("x"), "a date"), R"(invalid value: string "x", expected a date)" },
        { invalid_length(2, "struct TextContent with 3 elements"),
            "invalid length 2, expected struct TextContent with 3 elements" },
        { invalid_length(5, "4 elements in sequence"), "invalid length 5, expected 4 elements in sequence" },
        { missing_field("type"), "missing field `type`" },
        { duplicate_field("kvCacheType"), "duplicate field `kvCacheType`" },
        { unknown_variant("video", std::span(none).first(0)), "unknown variant `video`, there are no variants" },
        { unknown_variant("video", {}), "unknown variant `video`, there are no variants" },
        { unknown_variant("video", one), "unknown variant `video`, expected `native`" },
        { unknown_variant("video", two), "unknown variant `video`, expected `one_password` or `native`" },
        { unknown_variant("video", blocks),
            "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`" },
        { unknown_variant("Native", { "one_password", "native" }),
            "unknown variant `Native`, expected `one_password` or `native`" },
        { unknown_variant("x", { "a", "b", "c" }), "unknown variant `x`, expected one of `a`, `b`, `c`" },
        { unknown_field("extra", std::span(none).first(0)), "unknown field `extra`, there are no fields" },
        { unknown_field("extra", one), "unknown field `extra`, expected `native`" },
        { unknown_field("extra", two), "unknown field `extra`, expected `one_password` or `native`" },
        { unknown_field("extra", { "a", "b", "c" }), "unknown field `extra`, expected one of `a`, `b`, `c`" },
        { unknown_field("extra", blocks),
            "unknown field `extra`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`" },
        { no_untagged_variant("McpServer"), "data did not match any variant of untagged enum McpServer" },
    };
    // No trace is needed: on a mismatch EXPECT_EQ prints both sentences, which identify the row.
    for (auto const& test_case : cases)
        EXPECT_EQ(test_case.text, test_case.expected);
}

}
}
