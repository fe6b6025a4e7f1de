/*
 * Builds the text by looking up each half of a byte in a digit table, so 0x3A gives "3a".
 */
#include "common/crypto/hex.h"

namespace zarn::common::crypto {

std::string to_hex(std::span<const std::byte> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // The final length is known, so appending never reallocates.
    text.reserve(bytes.size() * 2);
    for (std::byte const byte : bytes) {
        auto const value = std::to_integer<unsigned>(byte);
        text.push_back(digits[value >> 4]);
        text.push_back(digits[value & 0x0F]);
    }
    return text;
}

}
