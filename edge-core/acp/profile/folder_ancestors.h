// The working folder and every folder above it, nearest first: where an agent tool looks for
// project settings that the profile checks must read too.
#pragma once

#include <filesystem>
#include <vector>

namespace zarn::edge::acp {

// "/a/b" gives "/a/b", "/a", "/"; a relative "a/b" gives "a/b", "a", "".
inline std::vector<std::filesystem::path> folder_and_ancestors(std::filesystem::path folder)
{
    std::vector<std::filesystem::path> folders;
    for (;;) {
        folders.push_back(folder);
        if (!folder.has_relative_path() || folder.parent_path() == folder)
            return folders;
        folder = folder.parent_path();
    }
}

}
