// The registry of local files the user picked or dropped, and that the web interface may therefore
// hand to the guarded upload and read commands: a set of canonical paths behind one lock. The
// upload queue also registers the WAV files of pending recordings here so that they can be
// uploaded. Start-up creates one empty registry and passes it down; tests create their own.
//
// The lock is a poisoning lock: a holder that leaves it by an exception makes every later
// registration fail with "pick registry: poisoned lock: another task failed inside".
//
// Threads: any. Canonicalising a path touches the file system, outside the lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/process/owned_fd.h"
#include "common/state/poisoning_mutex.h"

namespace zarn::desktop {

struct PickedFile {
    // The canonical path as text.
    std::string path;
    // Its file name.
    std::string name;

    friend bool operator==(PickedFile const&, PickedFile const&) = default;
};

class PickedPaths {
public:
    PickedPaths() = default;
    PickedPaths(PickedPaths const&) = delete;
    PickedPaths& operator=(PickedPaths const&) = delete;

    // Canonicalises `path` and adds it. Errors: "register {path}: canonicalize: {cause}" (for
    // instance when the file does not exist), "pick registry: {cause}" when the lock is poisoned.
    std::expected<PickedFile, std::string> remember(std::string_view path);

    // Whether the canonical form of `path` was registered; false when it cannot be canonicalised.
    bool contains(std::filesystem::path const& path) const;

    // The canonical form of `path` when it was registered, canonicalised under the lock so that no
    // registration overlaps the check. Errors: "pick registry: {cause}", "brand_upload:
    // canonicalize {path}: {cause}", "brand_upload: path not picked via brand_pick_files: {path}",
    // with the path as sent. Canonical paths compare byte for byte (file names on Linux are
    // case-sensitive).
    std::expected<std::filesystem::path, std::string> check(std::string_view path) const;

private:
    mutable common::PoisoningMutex<std::set<std::filesystem::path>> paths_;
};

// A registered file opened for reading: the one descriptor every later read of it uses, and its
// size as that descriptor reports it.
struct OpenedPickedFile {
    common::process::OwnedFd fd;
    std::uint64_t size_bytes = 0;
    bool is_fifo = false;
};

// Opens a path that the check returned, once, without following a link in its last component
// (the check resolved every link, so one there now was put in after the check) and without
// waiting for a writer of a FIFO. A folder is refused. The error is the system's text
// ("Too many levels of symbolic links", "Is a directory").
std::expected<OpenedPickedFile, std::string> open_picked_file(std::filesystem::path const& canonical);

// read(2) on an opened picked file. A FIFO is opened without waiting for its writer, so here a read
// first waits until a writer has written or gone, as a blocking open would have waited for one.
ssize_t read_picked_file(OpenedPickedFile const& file, std::span<char> buffer);

// The registry's operations by their usual names.
std::expected<PickedFile, std::string> picked_paths_remember(PickedPaths& picked, std::string_view path);
std::expected<std::filesystem::path, std::string> picked_paths_check(PickedPaths const& picked, std::string_view path);

}
