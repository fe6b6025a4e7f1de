/*
 * Makes the folder on disk before handing out its path, and reports a failure as text rather than
 * an exception.
 */
#include "common/download/models_dir.h"

#include "common/error/system_error_text.h"

#include <fmt/format.h>

#include <system_error>

namespace zarn::common::download {

std::expected<std::filesystem::path, std::string> models_dir(std::filesystem::path const& data_folder)
{
    auto folder = data_folder / "models";
    std::error_code error;
    // A folder that already exists sets no error.
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(fmt::format("create models dir: {}", system_error_text(error.value())));
    return folder;
}

}
