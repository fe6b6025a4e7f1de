// The agents' TOML configuration files, read as JSON values so that the profile checks walk one
// kind of tree: a table becomes an object whose members come in key order, an array an array, a
// string, integer, float or boolean the same JSON value. Dates and times become null: no check
// accepts them where it looks, and null is neither a string nor a table.
//
// The only user of the TOML library; a pure function, safe from any thread.
#pragma once

#include "common/json/json_value.h"

#include <expected>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

// The document as a JSON object, or the parser's description of why it is not TOML. The text
// must already be known to be valid UTF-8.
std::expected<common::json::Value, std::string> parse_toml_document(std::string_view text);

}
