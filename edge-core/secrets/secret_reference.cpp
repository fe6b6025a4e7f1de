/*
 * Splits a secret reference into its alias and field and checks both against byte rules.
 * parse_secret_reference cuts the text at the first slash after the prefix and passes each half to
 * its own name check, and either failure gives the same error text. Nothing is copied or
 * unescaped, so the parts of a good result point into the caller's text.
 */
#include "edge-core/secrets/secret_reference.h"

#include "common/text/utf8.h"

#include <algorithm>

namespace zarn::edge::secrets {

namespace {

constexpr std::string_view reference_prefix = "secret://";
constexpr std::size_t max_alias_bytes = 128;
constexpr std::size_t max_field_bytes = 256;

bool is_alias_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == '.' || c == ':';
}

}

bool has_invalid_alias_char(std::string_view alias)
{
    return !std::ranges::all_of(alias, is_alias_byte);
}

bool is_valid_alias_name(std::string_view alias)
{
    return !alias.empty() && alias.size() <= max_alias_bytes && !has_invalid_alias_char(alias);
}

bool has_control_character(std::string_view text)
{
    // Works on bytes, not code points: a C2 as the last byte has no partner and is not counted.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (byte == 0xc2 && i + 1 < text.size()) {
            auto const next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

bool is_valid_secret_field_name(std::string_view field)
{
    if (field.empty() || field.size() > max_field_bytes)
        return false;
    // In well-formed UTF-8 the byte C2 only ever starts a character, so after the first check the
    // control scan cannot misread the middle of another one.
    if (!common::text::is_valid_utf8(field) || has_control_character(field))
        return false;
    if (field.find_first_of("?#") != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        // Without a further slash, find gives npos and min turns it into the end of the text. For
        // "a/" the second round starts at 2, the size, so the piece is empty and the field is
        // refused.
        std::size_t const end = std::min(field.find('/', start), field.size());
        std::string_view const piece = field.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (end == field.size())
            return true;
        start = end + 1;
    }
}

std::expected<SecretReference, std::string> parse_secret_reference(std::string_view text)
{
    auto const malformed = [] { return std::unexpected(std::string(malformed_secret_reference)); };
    if (!text.starts_with(reference_prefix))
        return malformed();
    std::string_view const rest = text.substr(reference_prefix.size());
    std::size_t const slash = rest.find('/');
    if (slash == std::string_view::npos)
        return malformed();
    SecretReference reference { rest.substr(0, slash), rest.substr(slash + 1) };
    if (!is_valid_alias_name(reference.alias) || !is_valid_secret_field_name(reference.field))
        return malformed();
    return reference;
}

}
