/*
 * Lends a string to a C field: "fr" gives its own buffer, "" gives nullptr, an embedded NUL gives
 * an error.
 */
#include "edge-stt/sherpa/c_string_field.h"

#include <fmt/format.h>

namespace zarn::stt::sherpa {

std::expected<char const*, std::string> c_string_field(std::string_view field_name, std::string const& value)
{
    if (value.find('\0') != std::string::npos)
        return std::unexpected(fmt::format("{} holds a NUL character", field_name));
    if (value.empty())
        return nullptr;
    return value.c_str();
}

}
