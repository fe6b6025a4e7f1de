// Small ASCII text helpers for protocol and file-format text (header names, schemes, digests,
// version lines): only ASCII letters change case and only ASCII white space is trimmed, whatever
// the locale. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace zarn::common::text {

// Space, tab, line feed, carriage return, form feed and vertical tab.
constexpr bool is_ascii_whitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text)
{
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), [](char c) { return ascii_lower(c); });
    return lowered;
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// `text` without ASCII white space at either end.
constexpr std::string_view trim_ascii_whitespace(std::string_view text)
{
    while (!text.empty() && is_ascii_whitespace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_whitespace(text.back()))
        text.remove_suffix(1);
    return text;
}

}
