// The language tags a job may force on a recognizer: 1 to 16 ASCII letters, digits, "-" or "_"
// ("fr", "pt-BR"). Anything else (a NUL, a space, a longer text) never reaches the library.
//
// Pure; any thread.
#pragma once

#include <string_view>

namespace zarn::stt {

inline constexpr std::size_t max_language_tag_bytes = 16;

constexpr bool is_valid_language_tag(std::string_view tag)
{
    if (tag.empty() || tag.size() > max_language_tag_bytes)
        return false;
    for (char const c : tag) {
        bool const is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool const is_digit = c >= '0' && c <= '9';
        if (!is_letter && !is_digit && c != '-' && c != '_')
            return false;
    }
    return true;
}

}
