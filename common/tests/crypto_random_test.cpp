/*
 * Random output has no expected value to compare with, so these tests check its shape: the length
 * and alphabet of hex ids, that two draws differ, and that a large buffer is written at both ends.
 * Chance alone could break the inequality or the non-zero checks, but with odds too small to
 * matter.
 */
#include "common/crypto/random.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>

namespace zarn::common::crypto {
namespace {

bool is_lower_hex(std::string_view text)
{
    return std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(CryptoRandom, HexIdsHaveTwoDigitsPerByteAndDiffer)
{
    auto const first = random_hex_id();
    auto const second = random_hex_id();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // At two digits per byte, 32 digits stand for 16 random bytes by default.
    EXPECT_EQ(first->size(), 32u);
    EXPECT_TRUE(is_lower_hex(*first)) << *first;
    EXPECT_NE(*first, *second);

    auto const short_id = random_hex_id(4);
    ASSERT_TRUE(short_id);
    EXPECT_EQ(short_id->size(), 8u);
    EXPECT_TRUE(is_lower_hex(*short_id));
}

TEST(CryptoRandom, FillsLargeBuffersToTheEnd)
{
    // Beyond 256 bytes the kernel may answer in parts; the tail must be filled too.
    std::array<std::byte, 4096> bytes {};
    ASSERT_TRUE(fill_random(bytes));
    auto const tail = std::span(bytes).last(64);
    // 64 random bytes are all zero with a chance of 1 in 2^512, so an all-zero tail means that it
    // was not written.
    EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::byte b) { return b != std::byte { 0 }; }));
    auto const head = std::span(bytes).first(64);
    EXPECT_TRUE(std::any_of(head.begin(), head.end(), [](std::byte b) { return b != std::byte { 0 }; }));
}

}
}
