// A temporary folder that only this user can enter: made with mkdtemp (mode 0700, a name nobody
// can claim first) in the system's temporary folder (TMPDIR, else /tmp), and removed with
// everything in it when its owner goes. Files that must not meet other users' names (a capture
// written by a helper and read back) go here instead of straight into the shared folder.
//
// Error: "create temporary folder {path}: {system error}".
//
// Threads: create() from any thread; the owner is immutable until it is destroyed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::common::files {

class PrivateTempFolder {
public:
    // `prefix` starts the folder's name ("{prefix}-XXXXXX").
    static std::expected<std::unique_ptr<PrivateTempFolder>, std::string> create(std::string_view prefix);

    PrivateTempFolder(PrivateTempFolder const&) = delete;
    PrivateTempFolder& operator=(PrivateTempFolder const&) = delete;
    ~PrivateTempFolder();

    std::filesystem::path const& path() const { return path_; }

private:
    explicit PrivateTempFolder(std::filesystem::path path)
        : path_(std::move(path))
    {
    }

    std::filesystem::path path_;
};

}
