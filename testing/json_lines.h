// A record file of one JSON text per line (what a fake process appends as it goes), parsed line by
// line; a line that does not parse fails the test and is left out. None when the file is missing.
#pragma once

#include "common/json/json_reader.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace zarn::test {

inline std::vector<common::json::Value> json_lines(std::filesystem::path const& path)
{
    std::vector<common::json::Value> lines;
    std::istringstream text(read_file(path));
    for (std::string line; std::getline(text, line);) {
        auto parsed = common::json::parse(line);
        EXPECT_TRUE(parsed) << line;
        if (parsed)
            lines.push_back(std::move(*parsed));
    }
    return lines;
}

}
