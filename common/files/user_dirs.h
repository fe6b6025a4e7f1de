// The user's Documents and Downloads folders as the desktop names them: XDG_DOCUMENTS_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs), the file that
// xdg-user-dirs-update writes and file managers follow, else ~/Documents.
//
// Only the two value forms the file may hold are understood: "$HOME/relative" and "/absolute".
// A value naming the home folder itself means the user turned the folder off; that counts as
// unknown, so that nothing is written loose into the home folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/files/data_folders.h"

namespace zarn::common::files {

// Error: "documents folder unknown: {why}".
std::expected<std::filesystem::path, std::string> user_documents_dir(
    EnvironmentLookup const& environment = process_environment);

// The Downloads folder by the same rules (XDG_DOWNLOAD_DIR, else ~/Downloads). Neither created nor
// checked. Error: "downloads folder unknown: {why}".
std::expected<std::filesystem::path, std::string> user_downloads_dir(
    EnvironmentLookup const& environment = process_environment);

// The desktop folder by the same rules (XDG_DESKTOP_DIR, else ~/Desktop). Neither created nor
// checked. Error: "desktop folder unknown: {why}".
std::expected<std::filesystem::path, std::string> user_desktop_dir(
    EnvironmentLookup const& environment = process_environment);

}
