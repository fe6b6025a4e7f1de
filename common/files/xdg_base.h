// The home folder and the XDG base folders, read through an injectable environment lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/files/data_folders.h"

namespace zarn::common::files {

// $HOME when set and non-empty, else the home folder of the user's passwd entry.
std::optional<std::filesystem::path> home_folder(EnvironmentLookup const& environment);

// The folder named by the XDG `variable` when it holds an absolute path, else `fallback` under
// `home`; nothing when neither is known.
std::optional<std::filesystem::path> xdg_base_folder(EnvironmentLookup const& environment, std::string_view variable,
    std::optional<std::filesystem::path> const& home, std::string_view fallback);

}
