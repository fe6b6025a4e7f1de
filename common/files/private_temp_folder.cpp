/*
 * Creates a uniquely named temporary folder and ties its life to an owner whose destructor deletes
 * the tree.
 */
#include "common/files/private_temp_folder.h"

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace zarn::common::files {

std::expected<std::unique_ptr<PrivateTempFolder>, std::string> PrivateTempFolder::create(std::string_view prefix)
{
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error)
        base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so `pattern` must be writable and afterwards holds the
    // real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        int const error_number = errno;
        return std::unexpected(
            "create temporary folder " + path_text(pattern) + ": " + system_error_text(error_number));
    }
    return std::unique_ptr<PrivateTempFolder>(new PrivateTempFolder(std::filesystem::path(pattern)));
}

PrivateTempFolder::~PrivateTempFolder()
{
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}
