#include "common/files/path_text.h"

#include <cstdint>

namespace zarn::common::files {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed sequence at the start of `bytes`, or, when it is ill-formed, the
// negated length of its maximal ill-formed prefix (at least 1), per Unicode table 3-7.
int sequence_length(std::string_view bytes)
{
    auto const lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return 1;

    int length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            second_min = 0xA0;
        else if (lead == 0xED)
            second_max = 0x9F; // surrogates are not scalar values
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            second_min = 0x90;
        else if (lead == 0xF4)
            second_max = 0x8F; // beyond U+10FFFF
    } else {
        return -1;
    }

    for (int index = 1; index < length; ++index) {
        if (static_cast<std::size_t>(index) >= bytes.size())
            return -index;
        auto const byte = static_cast<unsigned char>(bytes[index]);
        bool const fits = index == 1 ? byte >= second_min && byte <= second_max : is_continuation(byte);
        if (!fits)
            return -index;
    }
    return length;
}

}

std::string utf8_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        int const length = sequence_length(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            text.append(replacement_character);
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return text;
}

std::string path_text(const std::filesystem::path& path)
{
    return utf8_lossy(path.native());
}

}
