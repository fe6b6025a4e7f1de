// Forward declarations of the project's JSON value type, for headers that only pass values
// around by reference or pointer. Code that looks inside a value includes json_value.h.
//
// The value type is nlohmann's ordered_json: object members keep the order in which they were
// read or added, and signed, unsigned and floating-point numbers stay distinct kinds. Values are
// plain data: one value may be read from several threads at once, but not written while read.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace zarn::common::json {

using Value = nlohmann::ordered_json;

struct ParseError;
struct ParseOptions;

}
