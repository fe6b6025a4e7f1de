// A JSON literal of a test, parsed; a text that does not parse fails the test and gives null.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/json/json_reader.h"

namespace zarn::edge::test {

inline common::json::Value json(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(common::json::Value());
}

}
