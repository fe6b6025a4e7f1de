// The page's file module ("plugin:fs|…", main window only): read a whole file, write a whole file,
// and open a file for writing in pieces (open, write, then "plugin:resources|close").
//
// Every path is checked against the scope of the calling window's grant (command_permissions.h,
// path_scope.h) before anything is opened: it must be absolute; "." and ".." steps are resolved
// first, so a path cannot climb out of an allowed folder by naming its parent; and where the file
// or a folder on its way exists, the path with its symbolic links followed must be allowed too, so
// a link inside Documents cannot lead the page to a file outside. Contents travel as standard
// Base64 text.
//
// Error texts:
//   "{command}: path not allowed: {path}"           outside the scope, relative, or leaving it by a link
//   "{command}: only writing is supported"          open without `write`
//   "{command}: unknown resource id {rid}"          write or close of a handle this window lacks
//   "read {path}: {cause}", "write {path}: {cause}", "open {path}: {cause}"
//
// Threads: OpenFiles may be used from any thread (one lock); the operations block on the file
// system and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/process/owned_fd.h"
#include "desktop/config/path_scope.h"

namespace zarn::desktop {

// The path a file command may use: lexically normal, inside `scope` as written and as its links
// lead. `scope` null (no grant carries one) refuses everything.
std::expected<std::filesystem::path, std::string> scoped_path(config::ScopeRecord const* scope,
    config::ScopeFolders const& folders, std::string_view command, std::string_view path);

// The whole file's bytes; the path is checked already.
std::expected<std::string, std::string> read_scoped_file(std::filesystem::path const& path);

// Replaces the file with `bytes` (a temporary beside it, then a rename); the path is checked already.
std::expected<void, std::string> write_scoped_file(std::filesystem::path const& path, std::string_view bytes);

// Files opened for writing by the pages, by resource id. A handle belongs to the window that
// opened it; another window's ids are unknown to it.
class OpenFiles {
public:
    // Creates or truncates the file (mode 0666 less the umask; a symbolic link at the last step is
    // refused) and returns its resource id.
    std::expected<std::uint64_t, std::string> open_for_writing(
        std::string_view window_label, std::filesystem::path const& path);
    // Appends all of `bytes`; returns how many were written.
    std::expected<std::uint64_t, std::string> write(
        std::string_view command, std::string_view window_label, std::uint64_t rid, std::string_view bytes);
    // Closes and forgets the handle.
    std::expected<void, std::string> close(std::string_view command, std::string_view window_label, std::uint64_t rid);

private:
    struct OpenFile {
        std::string window_label;
        std::filesystem::path path;
        common::process::OwnedFd fd;
    };

    // Guards files_ and next_rid_. Writes hold it too: a page writes one piece at a time.
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<OpenFile>> files_;
    std::uint64_t next_rid_ = 1;
};

}
