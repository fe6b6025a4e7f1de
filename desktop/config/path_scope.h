// Matching file paths against the path patterns of a command scope (command_permissions.h).
//
// A pattern starts with a folder variable ($APPLOCALDATA, $DOCUMENT, $DOWNLOAD, $DESKTOP, $HOME)
// followed by "/"-separated components, in which "*" matches any run of characters within one
// component and a component "**" matches any number of components (none included). The folder
// stands for itself literally, whatever characters its name holds. The folders come from the
// caller (resolved from the XDG user dirs and the data folders at start-up); nothing here reads the
// environment or the file system. Plain values and pure functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/config/command_permissions.h"

namespace zarn::desktop::config {

struct ScopeFolders {
    // The application's local data folder (the local application-data folder joined with the
    // application identifier).
    std::filesystem::path app_local_data;
    std::filesystem::path document;
    std::filesystem::path download;
    std::filesystem::path desktop;
    std::filesystem::path home;
};

// Whether `path` matches `pattern`. The path must be absolute; "." and ".." steps are resolved
// first, so a path cannot leave a folder by naming its parent. A pattern whose variable is unknown,
// or whose folder is empty or not absolute, matches nothing.
bool path_matches_pattern(std::string_view pattern, ScopeFolders const& folders, std::string_view path);

// Whether `scope` admits `path`: some allow pattern matches and no deny pattern does.
bool scope_allows(ScopeRecord const& scope, ScopeFolders const& folders, std::string_view path);

}
