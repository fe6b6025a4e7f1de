#include "common/json/json_value.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace zarn::common::json {
namespace {

// `levels` containers inside one another, alternating objects and arrays, with `leaf` innermost.
Value nested(std::size_t levels, Value leaf)
{
    Value value = std::move(leaf);
    for (std::size_t i = 0; i < levels; ++i) {
        if (i % 2 == 0) {
            Value array = Value::array();
            array.push_back(std::move(value));
            value = std::move(array);
        } else {
            Value object = Value::object();
            object["m"] = std::move(value);
            value = std::move(object);
        }
    }
    return value;
}

// The depth test must agree with the reader: a value passes at `levels` exactly when its written
// text parses with that nesting limit. The deep branch sits beside shallow siblings, after them and
// inside an object, so that a test looking only at the first or last member would be caught.
TEST(JsonValueDepth, AgreesWithTheReadersLimit)
{
    struct Case {
        char const* what;
        Value value;
    };
    auto beside_siblings = [](std::size_t levels) {
        Value object = Value::object();
        object["flat"] = 1;
        object["shallow"] = Value::array();
        object["deep"] = nested(levels, "leaf");
        object["after"] = Value::object();
        return object;
    };
    Case const cases[] = {
        { "a number", Value(5) },
        { "an empty array", Value::array() },
        { "an empty object", Value::object() },
        { "126 levels", nested(126, 1) },
        { "127 levels", nested(127, 1) },
        { "128 levels", nested(128, 1) },
        { "127 levels ending in an empty array", nested(126, Value::array()) },
        { "128 levels ending in an empty object", nested(127, Value::object()) },
        { "deep branch among siblings, 127 in all", beside_siblings(126) },
        { "deep branch among siblings, 128 in all", beside_siblings(127) },
        { "300 levels", nested(300, nullptr) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const text = write(c.value);
        for (std::size_t const levels : { 0, 1, 2, 124, 126, 127, 128 }) {
            SCOPED_TRACE(levels);
            bool const is_read = parse(text, ParseOptions { .max_depth = levels }).has_value();
            EXPECT_EQ(nests_deeper_than(c.value, levels), !is_read);
        }
    }
}

}
}
