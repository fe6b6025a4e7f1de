/*
 * Checks and compares header text byte by byte under ASCII rules, independent of the locale. Names
 * and methods share one token test, and lookup uses the case-blind comparison.
 */
#include "common/http/http_header.h"

#include <algorithm>

namespace zarn::common::http {

namespace {

bool is_token_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text)
{
    // all_of holds for an empty range, so empty text is refused separately.
    return !text.empty()
        && std::ranges::all_of(text, [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}

bool is_valid_header_name(std::string_view name)
{
    return is_token(name);
}

bool is_valid_header_value(std::string_view value)
{
    return std::ranges::none_of(value, [](char ch) {
        // Where char is signed, a byte such as 0xE9 would be negative and wrongly count as below
        // 0x20.
        auto const c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool is_valid_method(std::string_view method)
{
    return is_token(method);
}

bool header_name_equals(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return ascii_lower(static_cast<unsigned char>(x)) == ascii_lower(static_cast<unsigned char>(y));
    });
}

// The view points into the matching header's string, so it must not outlive or survive changes to
// it. An empty value gives an empty view, not nullopt.
std::optional<std::string_view> find_header(std::span<HttpHeader const> headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (header_name_equals(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

}
