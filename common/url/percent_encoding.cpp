/*
 * Escapes code points as percent-encoded UTF-8, undoes such escapes, and converts between UTF-8
 * bytes and code points. Encoding looks each ASCII code point up in a table built at compile time
 * for the chosen set; what is in the set goes through append_utf8 and comes out as one "%XX" per
 * byte. Decoding yields raw bytes, which utf8_to_code_points can then turn into code points.
 */
#include "common/url/percent_encoding.h"

#include "common/crypto/hex.h"
#include "common/text/utf8.h"

#include <algorithm>
#include <array>

namespace zarn::common::url {

namespace {

// The printable ASCII characters of each set, in the order of EncodeSet; every set also holds the
// C0 controls and everything above U+007E.
constexpr std::array<std::string_view, 8> set_members = {
    "",                                // C0Control
    " \"<>`",                          // Fragment
    " \"#<>",                          // Query
    " \"#<>'",                         // SpecialQuery
    " \"#<>?`{}",                      // Path ("^" stays: browsers and Node leave it as it is)
    " \"#<>?`{}/:;=@[\\]^|",           // Userinfo
    " \"#<>?`{}/:;=@[\\]^|$%&+,",      // Component
    " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~", // FormUrlencoded
};

// One membership table of the ASCII range per set, built at compile time.
struct AsciiSet {
    std::array<bool, 128> member {};
};

// Takes just the printable members, because the C0 controls and 0x7f belong to each set. The cast
// to unsigned char keeps the index from going negative.
constexpr AsciiSet make_set(std::string_view printable_members)
{
    AsciiSet result;
    for (char32_t c = 0; c < 0x20; ++c)
        result.member[c] = true;
    result.member[0x7f] = true;
    for (char c : printable_members)
        result.member[static_cast<unsigned char>(c)] = true;
    return result;
}

// in_encode_set indexes this table with the enum's value, so the order here, in set_members and in
// EncodeSet must stay the same.
constexpr std::array<AsciiSet, 8> sets = {
    make_set(set_members[0]),
    make_set(set_members[1]),
    make_set(set_members[2]),
    make_set(set_members[3]),
    make_set(set_members[4]),
    make_set(set_members[5]),
    make_set(set_members[6]),
    make_set(set_members[7]),
};

constexpr char hex_upper[] = "0123456789ABCDEF";

void append_escaped_byte(std::string& out, unsigned char byte)
{
    out += '%';
    out += hex_upper[byte >> 4];
    out += hex_upper[byte & 0xf];
}

}

bool in_encode_set(char32_t code_point, EncodeSet set)
{
    // Also guards the table below, which has 128 entries: larger code points return before they
    // are used as an index.
    if (code_point > 0x7e)
        return true;
    return sets[static_cast<std::size_t>(set)].member[code_point];
}

// The leading byte tells the length and each later byte carries six bits. U+20AC takes three
// bytes: 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c, which is E2 82 AC.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set)
{
    if (!in_encode_set(code_point, set)) {
        // The cast loses nothing, since a code point outside the set is at most 0x7e.
        out += static_cast<char>(code_point);
        return;
    }
    if (code_point < 0x80) {
        append_escaped_byte(out, static_cast<unsigned char>(code_point));
        return;
    }
    std::string bytes;
    append_utf8(bytes, code_point);
    for (char byte : bytes)
        append_escaped_byte(out, static_cast<unsigned char>(byte));
}

void append_percent_encoded(std::string& out, std::u32string_view text, EncodeSet set)
{
    for (char32_t c : text)
        append_percent_encoded(out, c, set);
}

// Makes a single pass and does not look at its own output again: "%2541" becomes "%41", not "A". A
// "%" without two hex digits behind it is copied as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int const high = crypto::hex_digit_value(text[i + 1]);
            int const low = crypto::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::u32string utf8_to_code_points(std::string_view bytes)
{
    std::u32string out;
    out.reserve(bytes.size());
    // Pure ASCII needs no decoding, as each byte is its own code point.
    if (std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : bytes)
            out += static_cast<char32_t>(c);
        return out;
    }
    // Replace each maximal ill-formed part first; what is left is well-formed.
    std::string const text = text::utf8_lossy(bytes);
    for (std::string_view rest = text; !rest.empty();) {
        auto const [code_point, length] = text::next_code_point(rest);
        out += code_point;
        rest.remove_prefix(length);
    }
    return out;
}

std::string code_points_to_utf8(std::u32string_view code_points)
{
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points)
        append_utf8(out, c);
    return out;
}

}
