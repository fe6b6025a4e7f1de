#include "common/files/private_folder.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"

namespace zarn::common::files {

namespace {

std::expected<void, std::string> create_folder(std::filesystem::path const& folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0)
        return {};
    int const error = errno;
    if (error == EEXIST) {
        // Something of that name exists (perhaps made a moment ago by another thread); it will do
        // only if it is a folder, or a symbolic link to one.
        struct stat status { };
        if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            return {};
        return std::unexpected(fmt::format("create folder {}: {}", path_text(folder), system_error_text(ENOTDIR)));
    }
    return std::unexpected(fmt::format("create folder {}: {}", path_text(folder), system_error_text(error)));
}

}

std::expected<void, std::string> ensure_private_folder(std::filesystem::path const& folder)
{
    struct stat status { };
    if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return {};

    // Walk down from the deepest existing ancestor, creating each missing step.
    std::filesystem::path partial;
    for (auto const& component : folder.lexically_normal()) {
        partial /= component;
        if (component.empty() || component == "/" || component == "." || component == "..")
            continue;
        if (::stat(partial.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        if (auto created = create_folder(partial); !created)
            return created;
    }
    return {};
}

}
