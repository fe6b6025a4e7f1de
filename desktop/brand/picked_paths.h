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

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/state/poisoning_mutex.h"

namespace zarn::desktop {

struct PickedFile {
    // The canonical path as text.
    std::string path;
    // Its file name.
    std::string name;

    friend bool operator==(const PickedFile&, const PickedFile&) = default;
};

class PickedPaths {
public:
    PickedPaths() = default;
    PickedPaths(const PickedPaths&) = delete;
    PickedPaths& operator=(const PickedPaths&) = delete;

    // Canonicalises `path` and adds it. Errors: "register {path}: canonicalize: {cause}" (for
    // instance when the file does not exist), "pick registry: {cause}" when the lock is poisoned.
    std::expected<PickedFile, std::string> remember(std::string_view path);

    // Whether the canonical form of `path` was registered; false when it cannot be canonicalised.
    bool contains(const std::filesystem::path& path) const;

private:
    mutable common::PoisoningMutex<std::set<std::filesystem::path>> paths_;
};

// The registry's operation by its usual name.
std::expected<PickedFile, std::string> picked_paths_remember(PickedPaths& picked, std::string_view path);

}
