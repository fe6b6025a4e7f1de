#include "common/json/json_value.h"

#include <charconv>
#include <cmath>

namespace zarn::common::json {

Value from_f32(float value)
{
    if (!std::isfinite(value))
        return Value(nullptr);
    // The float's shortest round-trip digits, read back as a double, print as those same digits
    // with the shortest-double writer (checked for every finite float). Scientific form matters:
    // the plain form of a large whole float spells out its exact value (33554448, not the
    // shortest 33554450).
    char buffer[32];
    auto const written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    double as_double = 0;
    std::from_chars(buffer, written.ptr, as_double);
    return Value(as_double);
}

bool nests_deeper_than(Value const& value, std::size_t levels)
{
    if (!value.is_array() && !value.is_object())
        return false;
    if (levels == 0)
        return true;
    for (auto const& element : value) {
        if (nests_deeper_than(element, levels - 1))
            return true;
    }
    return false;
}

}
