/*
 * Creates a uniquely named folder and deletes it again, and reads or writes whole files in binary
 * mode.
 */
#include "testing/temp_folder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace zarn::test {

TempFolder::TempFolder(std::string_view prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    // mkdtemp overwrites the six X's in place, so `pattern` holds the real path afterwards. On
    // failure path_ stays empty, which tells the destructor to delete nothing.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    if (path_.empty())
        return;
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    return content.str();
}

void write_file(std::filesystem::path const& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}
