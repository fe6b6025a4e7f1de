// Reading and writing shared by the upload manifest and the upload journal: their JSON, and their
// files read whole.
#pragma once

#include "common/files/whole_file.h"
#include "common/json/json_value.h"
#include "desktop/upload/upload_entry.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::desktop::upload_json {

// A whole JSON document whose objects may not repeat a member; the parser's error text otherwise.
std::expected<common::json::Value, std::string> parse_rejecting_duplicates(std::string_view text);

// The whole file; nullopt when it does not exist.
using common::files::read_whole_file;

// A millisecond time: a plain unsigned decimal integer. A sign, a fraction or an exponent is
// refused; so is a value beyond 64 bits, which the JSON value type cannot hold exactly.
std::expected<UnixMillis, std::string> read_millis(common::json::Value const& value);

// The optional form: absent or null reads as nothing.
std::expected<std::optional<UnixMillis>, std::string> read_optional_millis(common::json::Value const* value);

// A value or null.
template <typename T>
common::json::Value or_null(std::optional<T> const& value)
{
    return value ? common::json::Value(*value) : common::json::Value(nullptr);
}

}
