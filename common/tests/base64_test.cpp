#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zarn::common::text {
namespace {

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors)
{
    struct Row {
        std::string bytes, text;
    };
    Row const rows[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        // both extra symbols of the standard alphabet, and bytes above 0x7f
        { std::string("\xfb\xff\xbf", 3), "+/+/" },
        { std::string("\x00\x00\x00", 3), "AAAA" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(base64_encode(row.bytes), row.text);
        auto const decoded = base64_decode(row.text);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, row.bytes);
    }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue)
{
    std::mt19937 random(4648);
    std::string bytes;
    for (int length = 0; length < 300; ++length) {
        SCOPED_TRACE(length);
        auto const decoded = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, bytes);
        bytes += static_cast<char>(length < 256 ? length : random() & 0xff);
    }
}

TEST(Base64, RefusesWhatTheEncoderNeverWrites)
{
    struct Row {
        char const* name;
        std::string text;
        std::string error;
    };
    Row const rows[] = {
        // padding is required, so the length is always a multiple of four
        { "no padding", "Zg", "invalid length 2" },
        { "one of two padding symbols", "Zg=", "invalid length 3" },
        { "single symbol", "Z", "invalid length 1" },
        // no white space anywhere: not at the end, not as a line break inside
        { "line break inside", "Zm9v\nYmFy", "invalid length 9" },
        { "line break in place of a symbol", "Zm9\nYmFy", "invalid symbol 0x0a at offset 3" },
        { "trailing line break", "Zm9vYmE\n", "invalid symbol 0x0a at offset 7" },
        { "space", "Zm 9", "invalid symbol 0x20 at offset 2" },
        { "CRLF pair", "Zm\r\n", "invalid symbol 0x0d at offset 2" },
        // other alphabets and stray bytes
        { "URL-safe alphabet", "-_-_", "invalid symbol 0x2d at offset 0" },
        { "non-ASCII byte", "Zm9\xc3", "invalid symbol 0xc3 at offset 3" },
        { "NUL", std::string("Zm9\0", 4), "invalid symbol 0x00 at offset 3" },
        // padding only at the end, at most two
        { "padding in the middle", "Zg==Zm9v", "invalid symbol 0x3d at offset 2" },
        { "padding then symbol", "Zm=v", "invalid symbol 0x3d at offset 2" },
        { "three padding symbols", "Z===", "invalid padding" },
        { "only padding", "====", "invalid padding" },
        // spare bits before the padding must be zero ("Zh==" would also decode to "f")
        { "spare bits after one byte", "Zh==", "invalid last symbol at offset 1" },
        { "spare bits after two bytes", "Zm9=", "invalid last symbol at offset 2" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const decoded = base64_decode(row.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), row.error);
    }
}

}
}
