/*
 * Checks parse_npy(), which turns the bytes of an npy array into a flat list of int64, double or
 * float elements. One table lists inputs that must be refused, with the exact error for each, and
 * some rows hold two faults to fix which is reported first. The other tests cover what is
 * accepted: the three element types, shapes that matter only through their element count, and
 * three format versions.
 */
#include "edge-stt/diarize/nemotron/npy_array.h"

#include "diarize_npz_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zarn::stt;
using namespace zarn::stt::test;

// One refused input: the name labels a failure in the test output, and the error must match in
// full.
struct RefusedCase {
    char const* name;
    std::string bytes;
    std::string error;
};

// The major version is the byte right after the 6-byte magic. Nothing else is adapted, so the
// length field keeps its old form; that doesn't matter for versions refused by number.
std::string with_version(std::string bytes, char version)
{
    bytes[6] = version;
    return bytes;
}

TEST(DiarizeNpyArray, RefusesWhatTheSubsetDoesNotCover)
{
    // A shape with a zero dimension needs no data, so the header's end is also the end of the
    // bytes. Dropping the last byte therefore cuts into the header itself.
    std::string const header_only = npy("<f4", "0,", "");
    // Literals with zero bytes need an explicit length, or the string would end at the first one.
    // Version 1 needs 10 bytes before its header text and version 2 needs 12, so 9 and 11 are each
    // one short. The overflow rows sit on the 64-bit limit: 4294967296 squared is 2^64 elements,
    // and 2305843009213693952 doubles of 8 bytes are 2^64 bytes. In the last row, 3 doubles need
    // 24 bytes and get 16.
    std::vector<RefusedCase> const cases {
        { "nine bytes", std::string("\x93NUMPY\x01\x00\x00", 9), "not an npy array" },
        { "wrong magic", "\x93NUMPZ" + header_only.substr(6), "not an npy array" },
        { "version 4", with_version(header_only, 4), "unsupported npy version 4" },
        { "version 0", with_version(header_only, 0), "unsupported npy version 0" },
        { "version 2 shorter than 12 bytes", std::string("\x93NUMPY\x02\x00\x00\x00\x00", 11),
            "unsupported npy version 2" },
        { "header beyond the entry", header_only.substr(0, header_only.size() - 1), "truncated npy header" },
        { "header not UTF-8", npy_with_header("{'descr': '<f4', \xff 'shape': (), }", float32_bytes({ 1 })),
            "truncated npy header" },
        { "Fortran order",
            npy_with_header("{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }", float32_bytes({ 1 })),
            "fortran-order arrays are not supported" },
        { "Fortran order reported before a missing descr",
            npy_with_header("{'fortran_order': True, 'shape': (1,), }", float32_bytes({ 1 })),
            "fortran-order arrays are not supported" },
        { "no descr", npy_with_header("{'fortran_order': False, 'shape': (1,), }", float32_bytes({ 1 })),
            "npy header has no descr" },
        { "no shape", npy_with_header("{'descr': '<f4', 'fortran_order': False, }", float32_bytes({ 1 })),
            "npy header has no shape" },
        { "shape in brackets", npy_with_header("{'descr': '<f4', 'shape': [1], }", float32_bytes({ 1 })),
            "malformed npy shape" },
        { "shape never closed", npy_with_header("{'descr': '<f4', 'shape': (1, }", float32_bytes({ 1 })),
            "malformed npy shape" },
        { "a word as dimension", npy("<f4", "2, x", float32_bytes({ 1, 2 })), "bad npy dimension `x`" },
        { "a negative dimension", npy("<f4", "-1,", ""), "bad npy dimension `-1`" },
        { "a bad dimension is reported before the dtype", npy(">f4", "y,", ""), "bad npy dimension `y`" },
        { "big-endian float32", npy(">f4", "1,", float32_bytes({ 1 })), "unsupported dtype >f4" },
        { "int32", npy("<i4", "", std::string(4, '\0')), "unsupported dtype <i4" },
        { "element count beyond 64 bits", npy("<f4", "4294967296, 4294967296", ""), "npy shape overflows" },
        { "byte size beyond 64 bits", npy("<f8", "2305843009213693952,", ""), "npy shape overflows" },
        { "a dimension beyond 64 bits", npy("<f4", "18446744073709551616,", ""), "npy shape overflows" },
        { "data shorter than its shape", npy("<f8", "3,", float64_bytes({ 1, 2 })), "npy data shorter than its shape" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_npy(c.bytes);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(DiarizeNpyArray, ReadsTheThreeElementTypesInFileOrder)
{
    auto ints = parse_npy(npy("<i8", "2,", int64_bytes({ -1, 7 })));
    ASSERT_TRUE(ints.has_value()) << ints.error();
    // The wanted value is converted to the type of `elements`, which can hold any of the three
    // vector types, so a match covers the element type as well as the numbers.
    EXPECT_EQ(ints->elements, (decltype(ints->elements) { std::vector<std::int64_t> { -1, 7 } }));

    auto doubles = parse_npy(npy("<f8", "", float64_bytes({ 0.5 })));
    ASSERT_TRUE(doubles.has_value()) << doubles.error();
    EXPECT_EQ(doubles->elements, (decltype(doubles->elements) { std::vector<double> { 0.5 } }));

    auto floats = parse_npy(npy("<f4", "2, 2", float32_bytes({ 1.5f, -2.0f, 0.25f, 8.0f })));
    ASSERT_TRUE(floats.has_value()) << floats.error();
    EXPECT_EQ(floats->elements, (decltype(floats->elements) { std::vector<float> { 1.5f, -2.0f, 0.25f, 8.0f } }));
    EXPECT_EQ(floats->size(), 4u);
}

TEST(DiarizeNpyArray, ShapeOnlyFixesTheCount)
{
    struct Case {
        char const* shape;
        std::size_t count;
    };
    // The count is the product of the dimensions, so an empty shape gives 1. Spaces, a plus sign
    // and a trailing comma are accepted. The last shape holds the largest 64-bit value, which
    // still parses, and the leading 0 makes the product 0 instead of an overflow.
    for (auto const& c : { Case { "", 1 }, Case { "1,", 1 }, Case { "1, 1", 1 }, Case { " +2 , ", 2 },
             Case { "2, 3", 6 }, Case { "0,", 0 }, Case { "0, 18446744073709551615", 0 } }) {
        SCOPED_TRACE(c.shape);
        auto parsed = parse_npy(npy("<f4", c.shape, float32_bytes(std::vector<float>(c.count, 1.0f))));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->size(), c.count);
    }
}

TEST(DiarizeNpyArray, AcceptsVersionsTwoAndThreeAndIgnoresTrailingBytes)
{
    // Version 1 stores the header length in 2 bytes, versions 2 and 3 in 4, so both layouts are
    // read. The shape asks for 2 floats, or 8 bytes, and 12 are given; the surplus 99 must not
    // show up in the result.
    for (std::uint8_t version : { 1, 2, 3 }) {
        SCOPED_TRACE(version);
        auto parsed = parse_npy(npy_with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }",
            float32_bytes({ 3.0f, 4.0f, 99.0f }), version));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->elements, (decltype(parsed->elements) { std::vector<float> { 3.0f, 4.0f } }));
    }
}

}
