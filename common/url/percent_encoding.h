// Percent-encoding and UTF-8 helpers of the URL layer: the encode sets of the URL Standard, the
// encoding of one code point as percent-escaped UTF-8, percent-decoding, and the code point view of
// UTF-8 input that the parser works on. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::common::url {

// The URL Standard's percent-encode sets. Every set holds the C0 controls and everything above
// U+007E; from Path on, each set holds the one before it.
enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

bool in_encode_set(char32_t code_point, EncodeSet set);

// Appends `code_point` to `out`: itself when outside `set`, else its UTF-8 bytes as "%XX" each.
void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set);

// Appends every code point of the UTF-8 text `text` (well-formed: it came out of this layer).
void append_percent_encoded(std::string& out, std::u32string_view text, EncodeSet set);

// "%XX" sequences (hex digits of either case) become their byte; every other byte stays.
std::string percent_decode(std::string_view text);

// The code points of UTF-8 `bytes`; each maximal ill-formed subpart becomes U+FFFD.
std::u32string utf8_to_code_points(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);
std::string code_points_to_utf8(std::u32string_view code_points);

constexpr bool is_ascii_digit(char32_t c)
{
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(char32_t c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alpha(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alphanumeric(char32_t c)
{
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr char32_t ascii_lower(char32_t c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}
