/*
 * Tables of values and expected texts pin down the exact bytes that write and append produce for
 * numbers, strings, containers and kinds that have no JSON text. Several tests send the output
 * back through parse, so writer and reader are held to the same grammar: floats must return to the
 * same value, repaired strings must survive a second pass, and the golden document must be a fixed
 * point. Table rows run under a scoped trace, so a failure names its row. Only the golden test
 * touches the file system, and an environment variable switches it from comparing to rewriting.
 */
#include "common/json/json_writer.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

namespace zarn::common::json {
namespace {

struct DoubleCase {
    double value;
    char const* text;
};

TEST(JsonWriter, DoublesTakeTheShortestFormInPlainOrExponentNotation)
{
    constexpr double max = std::numeric_limits<double>::max();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Both notations are tried on each side of the two switching points. One row looks wrong but
    // is not: near 1234567890123456.7 doubles lie 0.25 apart, so the literal is stored as
    // ...456.75, and ...456.8 is a shortest text that leads back to it.
    DoubleCase const cases[] = {
        // Whole numbers keep one zero after the point.
        { 1.0, "1.0" },
        { 1000.0, "1000.0" },
        { -3.0, "-3.0" },
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        // Fractions: no trailing zeros, a zero before the point below one.
        { 0.5, "0.5" },
        { 0.25, "0.25" },
        { 12.25, "12.25" },
        { 0.00012, "0.00012" },
        { -1.5, "-1.5" },
        { 0.1, "0.1" },
        { 0.1 + 0.2, "0.30000000000000004" },
        // The lower edge of plain notation: 10^-5 is the last plain place.
        { 1e-5, "0.00001" },
        { 1.5e-5, "0.000015" },
        { 9.99e-6, "9.99e-6" },
        { 1e-6, "1e-6" },
        { 1.5e-7, "1.5e-7" },
        { 1e-7, "1e-7" },
        { 1.2345e-6, "1.2345e-6" },
        // The upper edge: 10^15 is the last plain place.
        { 1e15, "1000000000000000.0" },
        { 1234567890123456.7, "1234567890123456.8" },
        { 9999999999999998.0, "9999999999999998.0" },
        { 1e16, "1e+16" },
        { 1.5e16, "1.5e+16" },
        { 123456789012345680.0, "1.2345678901234568e+17" },
        { 1e21, "1e+21" },
        { 1e100, "1e+100" },
        { -2.5e300, "-2.5e+300" },
        // Extremes.
        { 5e-324, "5e-324" },
        { 2.2250738585072014e-308, "2.2250738585072014e-308" },
        { max, "1.7976931348623157e+308" },
        { -max, "-1.7976931348623157e+308" },
        { 18446744073709551616.0, "1.8446744073709552e+19" },
        // Not finite: null.
        { infinity, "null" },
        { -infinity, "null" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.text);
        // Texts are compared, not numbers, because -0.0 == 0.0 would hide a lost sign and a NaN
        // equals nothing, itself included.
        EXPECT_EQ(write(Value(test_case.value)), test_case.text);
    }
}

TEST(JsonWriter, IntegersAreDecimalAtBothEndsOfTheirRange)
{
    // This value does not fit a signed 64-bit integer. Passing it through one on the way out would
    // print -1.
    EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    // The minimum has no positive counterpart in 64 bits, so a writer that negates first and then
    // prints the digits would overflow here.
    EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
    EXPECT_EQ(write(Value(0)), "0");
    EXPECT_EQ(write(Value(-1)), "-1");
    EXPECT_EQ(write(Value(std::uint64_t { 12 })), "12");
}

// Floats have a table of their own because widening loses the short form: 0.1f as a double would
// print as 0.10000000149011612, while the float needs only 0.1.
struct FloatCase {
    float value;
    char const* text;
};

TEST(JsonWriter, Floats32AreWrittenInTheirOwnShortestForm)
{
    // The smallest subnormal is about 1.4e-45, yet 1e-45 is expected, since one digit is enough to
    // tell it from the neighbouring floats.
    FloatCase const cases[] = {
        { 0.1f, "0.1" },
        { 1.0f, "1.0" },
        { 16000.5f, "16000.5" },
        { 0.3f, "0.3" },
        { 1.1f, "1.1" },
        { -2.75f, "-2.75" },
        { 0.0f, "0.0" },
        { -0.0f, "-0.0" },
        // Large whole floats take their shortest digits, not their exact value 33554448.
        { 33554448.0f, "33554450.0" },
        { 1e-7f, "1e-7" },
        { 3.4028235e38f, "3.4028235e+38" },
        { std::numeric_limits<float>::denorm_min(), "1e-45" },
        { std::numeric_limits<float>::infinity(), "null" },
        { std::numeric_limits<float>::quiet_NaN(), "null" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.text);
        EXPECT_EQ(write(from_f32(test_case.value)), test_case.text);
    }
}

TEST(JsonWriter, Floats32ReadBackToTheSameFloatWithAtMostNineDigits)
{
    // A sweep across every exponent and many mantissas.
    for (std::uint64_t bits = 1; bits < 0x7F800000; bits += 7919) {
        // The counter runs from the smallest subnormal to just below 0x7F800000, the bit pattern
        // of infinity, so every value here is positive and finite. The odd step makes the low
        // mantissa bits change from one value to the next, and gives about 270,000 values.
        auto const value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        std::string const text = write(from_f32(value));
        auto const read = parse(text);
        ASSERT_TRUE(read.has_value()) << text;
        // The reader yields a double, so the text must still name the right float after being
        // rounded twice, first to double and then to float.
        ASSERT_EQ(static_cast<float>(read->get<double>()), value) << text;
        std::string digits;
        // Exponent digits do not count towards the nine. Without an 'e', find returns npos and
        // substr takes the whole text.
        for (char const c : text.substr(0, text.find('e'))) {
            if (c >= '0' && c <= '9')
                digits += c;
        }
        // Zeros at either end only place the decimal point. "0.00012" collects as "000012", where
        // first is 4 and last is 5, so two digits count. Both searches succeed because no value in
        // the sweep is zero.
        auto const first = digits.find_first_not_of('0');
        auto const last = digits.find_last_not_of('0');
        // Nine significant digits are enough to identify any 32-bit float. More would mean that
        // digits of the widened double had leaked into the text.
        ASSERT_LE(last - first + 1, 9u) << text;
    }
}

// The raw side is a std::string so that it can hold a zero byte. The written side never contains
// one, as that byte is escaped.
struct EscapeCase {
    std::string raw;
    char const* written;
};

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControlCharacters)
{
    // The zero byte needs the constructor with a length, since a plain literal would end at it and
    // give an empty string. Byte 0x7f stays as it is: the escaped control characters are those
    // below 0x20.
    EscapeCase const cases[] = {
        { "plain", R"("plain")" },
        { "\"", R"("\"")" },
        { "\\", R"("\\")" },
        { "\b\t\n\f\r", R"("\b\t\n\f\r")" },
        { std::string("\0", 1), R"("\u0000")" },
        { "\x01\x1a\x1f", R"("\u0001\u001a\u001f")" },
        { "\x0b", R"("\u000b")" },
        { "a/b", R"("a/b")" },
        { "\x7f", "\"\x7f\"" },
        { " ", R"(" ")" },
        { "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"" },
        { "mixed \"q\" \\ \x02 end", R"("mixed \"q\" \\ \u0002 end")" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.written);
        EXPECT_EQ(write(Value(test_case.raw)), test_case.written);
        // Member names are written the same way.
        Value object(Value::value_t::object);
        object[test_case.raw] = 1;
        EXPECT_EQ(write(object), std::string("{") + test_case.written + ":1}");
    }
}

// Long plain runs are passed over in blocks, so a byte that needs a look of its own is tried at
// every offset of a text longer than two blocks: the writer must escape it there and only there,
// the reader must give the text back, and a stored copy must match its written form exactly.
TEST(JsonWriter, ASpecialByteIsFoundAtEveryOffsetOfALongPlainText)
{
    // The written forms here have no surrounding quotes. The lone 0xe9 starts a three-byte
    // sequence that is cut short by a 'p' or by the end of the text, so it becomes one U+FFFD.
    EscapeCase const specials[] = {
        { "\"", R"(\")" },
        { "\\", R"(\\)" },
        { "\n", R"(\n)" },
        { "\x1f", R"(\u001f)" },
        { "\xc3\xa9", "\xc3\xa9" },
        { "\xe9", "\xef\xbf\xbd" },
    };
    constexpr std::size_t length = 40;
    for (auto const& special : specials) {
        // The bound takes the size of the special into account, so the two-byte character stops at
        // offset 38 and is not cut, and the raw text keeps its 40 bytes.
        for (std::size_t offset = 0; offset + special.raw.size() <= length; ++offset) {
            SCOPED_TRACE(testing::Message() << special.written << " at " << offset);
            std::string_view const written = special.written;
            std::string raw(length, 'p');
            raw.replace(offset, special.raw.size(), special.raw);
            // For a newline at offset 3 this gives a quote, 3 times 'p', the two characters of the
            // escape, 36 times 'p' and the closing quote.
            std::string const expected = "\"" + std::string(offset, 'p') + std::string(written)
                + std::string(length - offset - special.raw.size(), 'p') + "\"";
            EXPECT_EQ(write(Value(raw)), expected);
            auto const read_back = parse(expected);
            ASSERT_TRUE(read_back) << read_back.error().to_string();
            // The replacement loses the original byte, so the reader can only give back U+FFFD for
            // it.
            if (special.raw != "\xe9") {
                EXPECT_EQ(read_back->get<std::string>(), raw);
            }
            // The matcher stands where an output string would, so append_string drives the
            // comparison with the same escaping that write must show. The result is asked for
            // after the whole text has gone through.
            WrittenTextMatcher matching(expected);
            append_string(matching, raw);
            EXPECT_TRUE(matching.matches_whole());
            std::string unescaped = expected;
            // The extra 1 steps over the opening quote. The escaped form is swapped for the raw
            // bytes, giving a text the writer would not produce.
            unescaped.replace(offset + 1, written.size(), special.raw);
            WrittenTextMatcher differing(unescaped);
            append_string(differing, raw);
            // Only the valid two-byte character has equal raw and written forms, so its text is
            // unchanged and must still match. The other five must be told apart.
            EXPECT_EQ(differing.matches_whole(), special.raw == written);
        }
    }
}

// The number of replacements matters. A four-byte character cut after three bytes counts as one
// sequence, but "\xed\xa0\x80" counts as three, because 0xa0 may not follow 0xed in UTF-8. In the
// last row the quote after the bad byte must not be swallowed with it.
TEST(JsonWriter, BytesThatAreNotUtf8AreWrittenInTheLossyFormTheReaderAccepts)
{
    // "\xef\xbf\xbd" is U+FFFD; one for each maximal ill-formed sequence.
    EscapeCase const cases[] = {
        { "/home/caf\xe9/rec.wav", "\"/home/caf\xef\xbf\xbd/rec.wav\"" },
        { "\xff\xfex", "\"\xef\xbf\xbd\xef\xbf\xbdx\"" },
        { "cut \xf0\x9f\x98", "\"cut \xef\xbf\xbd\"" },
        { "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"" },
        { "\xe9\"\n\xc3\xa9", "\"\xef\xbf\xbd\\\"\\n\xc3\xa9\"" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.written);
        Value object(Value::value_t::object);
        object[test_case.raw] = test_case.raw;
        std::string const written = write(object);
        EXPECT_EQ(written, std::string("{") + test_case.written + ":" + test_case.written + "}");
        auto const read_back = parse(written);
        ASSERT_TRUE(read_back) << read_back.error().to_string();
        EXPECT_EQ(write(*read_back), written);
    }
}

TEST(JsonWriter, ObjectsKeepInsertionOrderAndNoWhitespace)
{
    Value record(Value::value_t::object);
    record["type"] = "text";
    // "zeta" goes in before "alpha", and "m" before "b", so an object that sorted its names would
    // fail.
    record["zeta"] = Value::array({ 1, "two", nullptr, true, false });
    record["alpha"] = Value(Value::value_t::object);
    record["alpha"]["m"] = Value(Value::value_t::array);
    record["alpha"]["b"] = Value(Value::value_t::object);
    record["priority"] = 1.0;
    EXPECT_EQ(
        write(record), R"({"type":"text","zeta":[1,"two",null,true,false],"alpha":{"m":[],"b":{}},"priority":1.0})");
}

TEST(JsonWriter, AppendAddsToWhatIsThere)
{
    std::string out = "prefix:";
    append(out, Value::array({ 1, 2 }));
    EXPECT_EQ(out, "prefix:[1,2]");
}

TEST(JsonWriter, KindsTheReaderNeverMakesAreWrittenAsNull)
{
    // Neither kind has a JSON form. Writing null keeps the output parseable.
    EXPECT_EQ(write(Value::binary({ 1, 2, 3 })), "null");
    EXPECT_EQ(write(Value(Value::value_t::discarded)), "null");
}

struct RoundTripCase {
    char const* input;
    char const* written;
};

TEST(JsonWriter, ParsedTextIsWrittenBackCompactly)
{
    // Some rows change on the way through. A number with a point or exponent stays floating, so
    // 1e2 becomes 100.0 while 100 stays an integer. -0 becomes -0.0, as an integer cannot hold
    // that sign. The last two rows lie one outside the unsigned and signed 64-bit ranges and fall
    // back to double. For a repeated name the later value wins.
    RoundTripCase const cases[] = {
        { R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})", R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})" },
        { " [ 1 , -2 , 3.5 ]\n", "[1,-2,3.5]" },
        // Numbers are written from the value read, not from the text.
        { "[1e2, 5.0, 1E-7, -0, 0.10, 100]", "[100.0,5.0,1e-7,-0.0,0.1,100]" },
        { R"(["\/\u0041\u00e9\ud83d\ude00"])", "[\"/A\xc3\xa9\xf0\x9f\x98\x80\"]" },
        { R"({"a":1,"a":2})", R"({"a":2})" },
        { "18446744073709551615", "18446744073709551615" },
        { "18446744073709551616", "1.8446744073709552e+19" },
        { "-9223372036854775809", "-9.223372036854776e+18" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.input);
        auto const value = parse(test_case.input);
        ASSERT_TRUE(value.has_value()) << value.error().to_string();
        EXPECT_EQ(write(*value), test_case.written);
    }
}

// Binary mode keeps line ends untranslated. A file that cannot be opened yields an empty string
// and no error, which is why the caller checks its input for emptiness.
std::string read_file(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A document with every kind of value and the awkward cases of each, written compactly and
// compared byte for byte with the reviewed output. scripts/regen-json-golden rewrites the
// golden file after a deliberate change.
TEST(JsonWriterGolden, DocumentIsWrittenAsTheGoldenBytes)
{
    std::string const directory = ZARN_TEST_DATA_DIR "/json/";
    auto const input = read_file(directory + "document.json");
    ASSERT_FALSE(input.empty());
    auto const value = parse(input);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    // The golden file ends in a newline, which write does not add.
    std::string const written = write(*value) + "\n";

    std::string const golden_path = directory + "document.compact.golden";
    // Being set is enough, even to an empty value. The skip leaves the test at once, so a
    // rewriting run is reported as skipped and not as passed.
    if (std::getenv("ZARN_REGEN_JSON_GOLDEN") != nullptr) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the test ends.
        std::ofstream(golden_path, std::ios::binary | std::ios::trunc) << written;
        GTEST_SKIP() << "rewrote " << golden_path;
    }
    EXPECT_EQ(written, read_file(golden_path));

    // The compact text is a fixed point: reading it back and writing again changes nothing.
    auto const reread = parse(written);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(write(*reread) + "\n", written);
}

}
}
