// Lower-case hexadecimal text of bytes, the form digests and random ids are shown and stored in.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace zarn::common::crypto {

// Two lower-case digits per byte, most significant nibble first.
std::string to_hex(std::span<const std::byte> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}
