// The project's JSON value type and the conventions for numbers in it.
//
// Every JSON text the system reads goes through json_reader.h and every text it writes through
// json_writer.h; this header defines what a value holds between the two:
//   - objects keep their members in insertion order (digests and stored files depend on it);
//   - a whole number read from text is kept as an unsigned 64-bit integer when it is not negative
//     and as a signed 64-bit integer when it is; a whole number outside both ranges, -0, and
//     every number with a fraction or an exponent, is a 64-bit float;
//   - a 32-bit float is stored with from_f32 so that it is written in its own shortest form.
// Values are plain data with no shared state; the usual rules for standard containers apply
// between threads.
#pragma once

#include "common/json/json_fwd.h"

#include <cstddef>

#include <nlohmann/json.hpp>

namespace zarn::common::json {

using Array = Value::array_t;
using Object = Value::object_t;

// A 32-bit float as a JSON value. Storing the float's own double would write 0.1f as
// 0.10000000149011612; instead the value holds the double nearest to the float's shortest
// decimal form, which the writer prints back as exactly that form (0.1f is written as 0.1).
// A float that is not finite becomes null, as the writer would write it.
Value from_f32(float value);

// Whether `value` holds more than `levels` arrays and objects nested inside one another, the
// value itself counting as the first when it is one: whether a reader with that nesting limit
// would refuse the value's text. A value that is to be stored below other containers must fit in
// what the reader leaves it. Looks at most levels + 1 deep, so a deeper value costs no more stack.
bool nests_deeper_than(Value const& value, std::size_t levels);

}
