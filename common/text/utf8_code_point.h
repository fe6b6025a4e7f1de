// Walking UTF-8 text one code point at a time, for rules stated per code point (white space, file
// name characters). Ill-formed bytes are reported one at a time as U+FFFD, so that a caller keeps
// or replaces them without losing its place. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace zarn::common::text {

// The code point at the start of `text` (not empty) and its length in bytes; an ill-formed or
// truncated sequence gives {U+FFFD, 1}.
constexpr std::pair<char32_t, std::size_t> next_code_point(std::string_view text)
{
    auto const lead = static_cast<unsigned char>(text[0]);
    std::size_t const length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || length > text.size())
        return { 0xFFFD, 1 };
    char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t index = 1; index < length; ++index) {
        auto const byte = static_cast<unsigned char>(text[index]);
        if ((byte & 0xC0) != 0x80)
            return { 0xFFFD, 1 };
        value = (value << 6) | (byte & 0x3F);
    }
    return { value, length };
}

}
