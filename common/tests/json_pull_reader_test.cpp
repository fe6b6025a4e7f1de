/*
 * Drives PullReader over whole texts and holds it to what parse does with them: the same
 * acceptance, values and error positions. walk reads through the pull calls one by one, skip_value
 * passes over a value, and skip_value_text keeps its text for a later build. The reader is a
 * cursor, so calls must follow the text: begin a container, ask for the next member or element,
 * consume its value, ask again, and call finish after the outermost value.
 */
#include "common/json/json_pull_reader.h"

#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::common::json {
namespace {

// Walks a whole text through the pull reader, rebuilding its compact form, so that its failures can
// be compared with parse()'s on the same texts.
std::expected<std::string, ParseError> walk(PullReader& reader)
{
    // The kind decides which call comes next, and peeking leaves the value in place for that call
    // to read.
    auto kind = reader.peek_kind();
    if (!kind)
        return std::unexpected(kind.error());
    std::string out;
    if (*kind == PullReader::Kind::Object) {
        if (auto begun = reader.begin_object(); !begun)
            return std::unexpected(begun.error());
        out += '{';
        for (bool first = true;; first = false) {
            auto name = reader.next_member();
            if (!name)
                return std::unexpected(name.error());
            // There are two layers here: a failed result is an error in the text, while a
            // successful one holding no name is the end of the object. A name must be followed by
            // its value, which the recursive call consumes.
            if (!*name)
                break;
            if (!first)
                out += ',';
            append_string(out, **name);
            out += ':';
            auto inner = walk(reader);
            if (!inner)
                return inner;
            out += *inner;
        }
        return out + '}';
    }
    if (*kind == PullReader::Kind::Array) {
        if (auto begun = reader.begin_array(); !begun)
            return std::unexpected(begun.error());
        out += '[';
        for (bool first = true;; first = false) {
            auto more = reader.next_element();
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                break;
            if (!first)
                out += ',';
            auto inner = walk(reader);
            if (!inner)
                return inner;
            out += *inner;
        }
        return out + ']';
    }
    auto value = reader.read_value();
    if (!value)
        return std::unexpected(value.error());
    return write(*value);
}

// Texts that parse() accepts or refuses in each of its ways, for the readers that must agree with
// it: each failure inside a string, a name, a number or a nested container, at its own place.
std::vector<std::string> reader_texts()
{
    // Valid texts come first, but [1e-400] further down is also accepted, as 0.0, where [1e400] is
    // out of range. The 127 and 128 brackets stand on either side of the default nesting limit.
    return {
        R"({"a":[1,{"b":null}],"c":"\u00e9"})",
        " [ 1 , 2 ] ",
        R"([{},{},{"":[]}])",
        R"("\ud83d\ude00 \n\t\/")",
        "-12.5e-3",
        std::string(127, '[') + std::string(127, ']'),
        // strings and names
        "[\"a\xff\"]",
        "{\"\xc0\xaf\":1}",
        "[\"\\q\"]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"\\u12\"]",
        "[\"a\tb\"]",
        "[\"abc",
        // numbers and literals
        "[01]",
        "[1.]",
        "[-]",
        "[1e400]",
        "[1e-400]",
        "[tru]",
        "[nul",
        // structure
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "[1 2]",
        "{\"a\":1} x",
        "[",
        "{\"a\":",
        "",
        std::string(128, '[') + std::string(128, ']'),
    };
}

TEST(JsonPullReader, AcceptsAndRefusesExactlyWhatParseDoes)
{
    for (auto const& text : reader_texts()) {
        SCOPED_TRACE(text.substr(0, 40));
        auto parsed = parse(text);
        PullReader reader(text);
        auto walked = walk(reader);
        // walk stops after one value, so text behind it goes unseen: for {"a":1} x it succeeds,
        // and finish is what refuses the x. After a failed walk finish isn't called, which keeps
        // the first error.
        if (walked) {
            auto finished = reader.finish();
            if (!finished)
                walked = std::unexpected(finished.error());
        }
        ASSERT_EQ(parsed.has_value(), walked.has_value()) << (walked ? "" : walked.error().to_string());
        if (parsed)
            EXPECT_EQ(write(*parsed), *walked);
        else
            EXPECT_EQ(parsed.error(), walked.error());
    }
}

TEST(JsonPullReader, SkippingAValueChecksItAsReadingDoes)
{
    // skip_value builds nothing, so it finds each failure by its own path through the text.
    for (auto const& text : reader_texts()) {
        SCOPED_TRACE(text.substr(0, 40));
        auto parsed = parse(text);
        PullReader reader(text);
        auto skipped = reader.skip_value();
        // Skipping ends with the value too, so without finish the trailing x would pass as valid.
        if (skipped)
            skipped = reader.finish();
        ASSERT_EQ(parsed.has_value(), skipped.has_value()) << (skipped ? "" : skipped.error().to_string());
        if (!parsed) {
            EXPECT_EQ(parsed.error(), skipped.error());
        }
    }
}

TEST(JsonPullReader, SkippedValueTextBuildsAsParseReadsIt)
{
    // A text in which the check found no escape builds without a second check (a string by one
    // copy): an escape anywhere, a member name included, must still be decoded, and a value that
    // holds none must come out whole.
    std::string const long_run(5000, 'x');
    std::vector<std::string> values = {
        R"("")",
        R"("plain")",
        R"("a\"b")",
        R"("\\")",
        R"({"a\u0062":"x","c":"d"})",
        R"({"a" : "b" , "c":[ "d" , 1.5e3 , true , null ]})",
        "\"" + long_run + "\xc3\xa9" + long_run + "\"",
        R"({"update":{"text":")" + long_run + R"("}})",
        R"({"update":{"text":")" + long_run + R"(\n"}})",
    };
    for (auto const& text : reader_texts()) {
        // Refused texts have nothing to build, so they are left to the tests above.
        if (parse(text))
            values.push_back(text);
    }
    for (auto const& value : values) {
        SCOPED_TRACE(value.substr(0, 40));
        auto const expected = parse(value);
        ASSERT_TRUE(expected) << expected.error().to_string();
        // The span from the first to the last byte that isn't a space. For " [ 1 , 2 ] " these are
        // offsets 1 and 9, so the length is 9.
        std::string_view const trimmed(value.data() + value.find_first_not_of(' '),
            value.find_last_not_of(' ') - value.find_first_not_of(' ') + 1);

        PullReader alone(value);
        auto const whole = alone.skip_value_text();
        ASSERT_TRUE(whole) << whole.error().to_string();
        EXPECT_EQ(whole->text(), trimmed);
        EXPECT_EQ(write(whole->build()), write(*expected));

        // The same value as a member, unless that nests it one level too deep.
        std::string const document = "{\"m\": " + value + " ,\"n\":1}";
        // 127 nested arrays are valid alone, but the surrounding object makes 128 levels, so that
        // value is tested just on its own.
        if (!parse(document))
            continue;
        PullReader reader(document);
        ASSERT_TRUE(reader.begin_object());
        ASSERT_TRUE(reader.next_member());
        auto const member = reader.skip_value_text();
        ASSERT_TRUE(member) << member.error().to_string();
        EXPECT_EQ(member->text(), trimmed);
        EXPECT_EQ(write(member->build()), write(*expected));
    }
}

TEST(JsonPullReader, CountsNestingOverTheWholeText)
{
    std::string const text = std::string(3, '[') + std::string(3, ']');
    PullReader reader(text, 2);
    // This takes the first level, so read_value below has one left: it opens the second bracket
    // and fails on the third, at column 3. If read_value counted afresh, the text would pass.
    ASSERT_TRUE(reader.begin_array());
    ASSERT_TRUE(*reader.next_element());
    auto inner = reader.read_value();
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().to_string(), "recursion limit exceeded at line 1 column 3");
}

TEST(JsonPullReader, PlacesCallerErrorsAtTheValueAndAtTheMemberName)
{
    std::string const text = "{\n  \"a\": \"x\",\n  \"a\": 1\n}";
    PullReader reader(text);
    ASSERT_TRUE(reader.begin_object());
    ASSERT_EQ(**reader.next_member(), "a");
    ASSERT_TRUE(reader.read_value());
    // The reader stands just past the value read last, so the column is that of the closing quote
    // of "x", the tenth byte of its line.
    EXPECT_EQ(reader.error_here("invalid type").to_string(), "invalid type at line 2 column 10");
    ASSERT_EQ(**reader.next_member(), "a");
    // Reports the end of the name: two spaces and the three bytes of "a" with its quotes make
    // column 5.
    EXPECT_EQ(reader.error_at_member_name("duplicate field `a`").to_string(), "duplicate field `a` at line 3 column 5");
    ASSERT_TRUE(reader.skip_value());
    ASSERT_FALSE(*reader.next_member());
    EXPECT_EQ(reader.error_here("missing field `b`").to_string(), "missing field `b` at line 4 column 1");
    EXPECT_TRUE(reader.finish());
}

TEST(JsonPullReader, EmbeddedValuesFollowTheirOwnDuplicatePolicy)
{
    std::string const text = R"([{"k":1,"k":2}])";
    PullReader last_wins(text);
    ASSERT_TRUE(last_wins.begin_array());
    ASSERT_TRUE(*last_wins.next_element());
    EXPECT_EQ(write(*last_wins.read_value()), R"({"k":2})");

    PullReader rejecting(text);
    ASSERT_TRUE(rejecting.begin_array());
    ASSERT_TRUE(*rejecting.next_element());
    // The policy is given to this call, not to the reader, so it applies to this one value.
    // Without it the last value counts, as shown above.
    auto refused = rejecting.read_value(DuplicateMembers::Reject);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "duplicate field `k`");
}

}
}
