// Secret references: "secret://<alias>/<field>", the only way the cloud names a local secret.
//
// The alias is 1 to 128 bytes of ASCII letters, digits and "_-.:"; the field is the rest after the
// first "/" after the alias: 1 to 256 bytes of UTF-8 without control characters (below U+0020 or
// U+007F to U+009F), "?" or "#", whose "/"-separated pieces are neither empty nor "." nor "..".
// Any other text is "malformed secret reference".
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view malformed_secret_reference = "malformed secret reference";

// Both parts are views into the text that was parsed, which must outlive them.
struct SecretReference {
    std::string_view alias;
    std::string_view field;
};

std::expected<SecretReference, std::string> parse_secret_reference(std::string_view text);

// Whether `alias` holds a byte other than an ASCII letter, an ASCII digit or "_-.:" (any
// non-ASCII byte counts). The length is the caller's check.
bool has_invalid_alias_char(std::string_view alias);

// 1 to 128 bytes without an invalid character: the rule for alias names, server ids and action names.
bool is_valid_alias_name(std::string_view alias);

bool is_valid_secret_field_name(std::string_view field);

// Whether `text` holds a control character: a byte below 0x20, 0x7F, or a UTF-8 encoded
// U+0080 to U+009F.
bool has_control_character(std::string_view text);

}
