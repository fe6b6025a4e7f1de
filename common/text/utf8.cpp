/*
 * Classifies the sequence at the front of a byte string, and builds checking, lossy repair and
 * code point decoding on that one classification. Its signed result drives the callers: a positive
 * length is consumed as a character, a negative one tells how many bytes form the ill-formed
 * prefix. Since the result is never zero, the loops that step by it always make progress. Trimming
 * works on decoded code points, and the encoder at the end is the inverse of the decoder.
 */
#include "common/text/utf8.h"

namespace zarn::common::text {

namespace {

constexpr bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

}

int utf8_sequence_length(std::string_view bytes)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
    // ASCII.
    auto const lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return 1;

    int length = 0;
    // Only the second byte can have a range narrower than 80..BF, and the lead decides it.
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            second_min = 0xA0; // shorter forms are overlong
        else if (lead == 0xED)
            second_max = 0x9F; // surrogates are not scalar values
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            second_min = 0x90; // shorter forms are overlong
        else if (lead == 0xF4)
            second_max = 0x8F; // beyond U+10FFFF
    } else {
        // A continuation byte, an overlong lead (C0, C1) or a lead past U+10FFFF (F5..FF).
        return -1;
    }

    // On failure, index counts the bytes that still fitted. E2 82 41 fails at index 2 and gives
    // -2, leaving 41 to be read as "A"; E0 80 fails at index 1 and gives -1, so the 80 is judged
    // again by itself.
    for (int index = 1; index < length; ++index) {
        if (static_cast<std::size_t>(index) >= bytes.size())
            return -index;
        auto const byte = static_cast<unsigned char>(bytes[static_cast<std::size_t>(index)]);
        bool const fits = index == 1 ? byte >= second_min && byte <= second_max : is_continuation(byte);
        if (!fits)
            return -index;
    }
    return length;
}

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        // ASCII bytes are stepped over here without the full classification.
        if (static_cast<unsigned char>(bytes[0]) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        int const length = utf8_sequence_length(bytes);
        if (length < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

// `bytes` must not view `out` itself, since appending can reallocate the storage under it.
void append_utf8_lossy(std::string& out, std::string_view bytes)
{
    while (!bytes.empty()) {
        int const length = utf8_sequence_length(bytes);
        if (length > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            out.append(replacement_character);
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string text;
    // A first estimate only: a single ill-formed byte grows to the three bytes of U+FFFD.
    text.reserve(bytes.size());
    append_utf8_lossy(text, bytes);
    return text;
}

std::pair<char32_t, std::size_t> next_code_point(std::string_view text)
{
    int const length = utf8_sequence_length(text);
    // Steps one byte even when the ill-formed prefix is longer, unlike append_utf8_lossy: a
    // truncated E2 82 yields U+FFFD twice here but once there.
    if (length <= 0)
        return { 0xFFFD, 1 };
    auto const lead = static_cast<unsigned char>(text[0]);
    if (length == 1)
        return { lead, 1 };
    // The shift strips the length marker from the lead, leaving 5, 4 or 3 payload bits for lengths
    // 2, 3 and 4. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    char32_t value = lead & (0xFF >> (length + 1));
    for (int index = 1; index < length; ++index)
        value = (value << 6) | (static_cast<unsigned char>(text[static_cast<std::size_t>(index)]) & 0x3F);
    return { value, static_cast<std::size_t>(length) };
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto const [c, length] = next_code_point(text.substr(begin));
        if (!is_unicode_white_space(c))
            break;
        begin += length;
    }
    // The end of the last code point that is no white space.
    std::size_t end = begin;
    // Scans forward to the end, since code points are decoded from their lead byte. For " a b "
    // begin is 1 and end moves to 2, then 4, keeping "a b" with its inner space. Text that is all
    // white space leaves end at begin, an empty view.
    std::size_t index = begin;
    while (index < text.size()) {
        auto const [c, length] = next_code_point(text.substr(index));
        index += length;
        if (!is_unicode_white_space(c))
            end = index;
    }
    return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t code_point)
{
    char bytes[4];
    std::size_t length;
    if (code_point < 0x80) {
        bytes[0] = static_cast<char>(code_point);
        length = 1;
    } else if (code_point < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
        bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
        bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        length = 2;
    } else if (code_point < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
        bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        length = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
        bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
        length = 4;
    }
    out.append(bytes, length);
}

}
