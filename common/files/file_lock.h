// An exclusive, cross-process lock on a lock file, held for as long as the returned file stays open.
//
// The lock is an open-file-description lock (Linux OFD lock, whole file, write lock): it belongs to
// the open file, not to the process, so it excludes other processes and also a second open of the
// same file inside this process, and it goes away when the file is closed or the process dies, so
// a crashed holder never leaves the file locked. The file's content plays no part in the locking;
// holders may keep a marker in it (the turn journal writes "ACP1" at offset 0).
//
// acquire_file_lock blocks the calling thread while it polls (about half a second at most with the
// default timings); call it from blocking work, never from the UI thread or an I/O thread.
// A LockFile is a move-only owner of one descriptor; use it from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error/system_error_text.h"

namespace zarn::common::files {

struct FileLockOptions;
struct FileLockOutcome;

// The open lock file of a held lock. Closing it (destruction, or assignment over it) releases
// the lock.
class LockFile {
public:
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(LockFile const&) = delete;
    LockFile& operator=(LockFile const&) = delete;
    ~LockFile();

    std::filesystem::path const& path() const { return path_; }

    // Writes all of `bytes` at `offset`, leaving the rest of the file as it is.
    std::expected<void, SystemError> write_at(std::uint64_t offset, std::string_view bytes);
    // Reads the whole file from offset 0.
    std::expected<std::string, SystemError> read_all() const;
    // Flushes the file's data and size to the device.
    std::expected<void, SystemError> sync();
    std::expected<std::uint64_t, SystemError> size() const;

private:
    friend FileLockOutcome acquire_file_lock(std::filesystem::path const&, FileLockOptions const&);
    LockFile(int descriptor, std::filesystem::path path);

    int descriptor_ = -1;
    std::filesystem::path path_;
};

struct FileLockOptions {
    // How long attempts go on after the first one fails because another holder has the lock.
    std::chrono::milliseconds wait_limit { 500 };
    // Pause between two attempts.
    std::chrono::milliseconds poll_interval { 20 };
    // Seams for tests; empty means the steady clock and a real sleep.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

struct FileLockOutcome {
    // The caller holds the lock for as long as it keeps `file` open.
    struct Locked {
        LockFile file;
    };
    // Without an error: another holder kept the lock for the whole wait. With one: the lock call
    // itself failed. This process's handle to the file is closed in both cases.
    struct NotLocked {
        std::optional<SystemError> error;

        // "lock acquisition failed because the operation would block" when busy,
        // "lock acquisition failed due to I/O error" when the lock call failed.
        std::string display_text() const;
    };
    // Opening or creating the lock file failed; nothing was waited for.
    struct OpenFailed {
        SystemError error;
    };

    std::variant<Locked, NotLocked, OpenFailed> result;
};

// Opens `path` for reading and writing (created with mode 0600 when missing, never truncated) and
// takes the lock, retrying every poll_interval while another holder has it and the monotonic
// clock is still before the deadline (first attempt + wait_limit). A symbolic link at `path` is
// refused (OpenFailed, ELOOP): holders write into the lock file, and a link would carry those
// writes, or the file's creation, to its target.
FileLockOutcome acquire_file_lock(std::filesystem::path const& path, FileLockOptions const& options = {});

}
