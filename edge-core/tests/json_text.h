// A JSON literal of a test, parsed; a text that does not parse fails the test and gives null.
// json_lines: a file of one JSON text per line (a record a fake keeps), each parsed the same way;
// none when the file is missing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/json/json_reader.h"
#include "testing/temp_folder.h"

namespace zarn::edge::test {

inline common::json::Value json(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(common::json::Value());
}

inline std::vector<common::json::Value> json_lines(std::filesystem::path const& path)
{
    std::vector<common::json::Value> lines;
    std::istringstream text(zarn::test::read_file(path));
    for (std::string line; std::getline(text, line);)
        lines.push_back(json(line));
    return lines;
}

}
