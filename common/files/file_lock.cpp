/*
 * Takes a write lock by polling and wraps the locked descriptor in a move-only owner.
 * acquire_file_lock opens the file and calls try_lock until it succeeds, fails or runs out of
 * time, then reports which in a FileLockOutcome. The descriptor passes to a LockFile only on
 * success; the other exits after the open close it themselves. LockFile reads and writes at
 * explicit offsets, so its methods depend on no shared file position.
 */
#include "common/files/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zarn::common::files {

LockFile::LockFile(int descriptor, std::filesystem::path path)
    : descriptor_(descriptor)
    , path_(std::move(path))
{
}

// The source is left with -1, which its destructor skips. Otherwise both objects would close the
// same descriptor number, and the first close would release the lock.
LockFile::LockFile(LockFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1))
    , path_(std::move(other.path_))
{
}

LockFile& LockFile::operator=(LockFile&& other) noexcept
{
    // Without this check, moving an object onto itself would close its own descriptor and drop the
    // lock.
    if (this != &other) {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

LockFile::~LockFile()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

std::expected<void, SystemError> LockFile::write_at(std::uint64_t offset, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const written = ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(SystemError::last());
        }
        // A regular file never accepts zero bytes of a non-empty write; should one, report it
        // rather than spin.
        if (written == 0)
            return std::unexpected(SystemError { EIO });
        // pwrite may take part of the data: if 6 of 10 bytes go in at offset 4, the next round
        // writes the remaining 4 at offset 10.
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

std::expected<std::string, SystemError> LockFile::read_all() const
{
    std::string content;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t const count = ::pread(descriptor_, buffer, sizeof buffer, offset);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(SystemError::last());
        }
        // A short count does not mean the end; only zero does. A 5000-byte file may arrive as 4096
        // bytes, then 904, then 0.
        if (count == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
}

std::expected<void, SystemError> LockFile::sync()
{
    if (::fsync(descriptor_) != 0)
        return std::unexpected(SystemError::last());
    return {};
}

std::expected<std::uint64_t, SystemError> LockFile::size() const
{
    struct stat status { };
    if (::fstat(descriptor_, &status) != 0)
        return std::unexpected(SystemError::last());
    return static_cast<std::uint64_t>(status.st_size);
}

std::string FileLockOutcome::NotLocked::display_text() const
{
    if (error)
        return "lock acquisition failed due to I/O error";
    return "lock acquisition failed because the operation would block";
}

namespace {

enum class LockAttempt {
    Acquired,
    Busy,
    Failed,
};

LockAttempt try_lock(int descriptor, SystemError& error)
{
    // Start 0 and length 0 cover the whole file however far it grows. OFD locks require l_pid 0.
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    if (::fcntl(descriptor, F_OFD_SETLK, &lock) == 0)
        return LockAttempt::Acquired;
    // Either errno can report a conflicting lock, so both lead to another try; any other error
    // ends the wait at once.
    if (errno == EAGAIN || errno == EACCES)
        return LockAttempt::Busy;
    error = SystemError::last();
    return LockAttempt::Failed;
}

}

FileLockOutcome acquire_file_lock(std::filesystem::path const& path, FileLockOptions const& options)
{
    // O_CLOEXEC keeps the descriptor out of programs started with exec. They would share the open
    // file description and keep the lock held after this process closed its copy.
    int descriptor;
    do
        descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return FileLockOutcome { FileLockOutcome::OpenFailed { SystemError::last() } };

    auto const now = [&options] { return options.now ? options.now() : std::chrono::steady_clock::now(); };
    auto const deadline = now() + options.wait_limit;

    for (;;) {
        SystemError error;
        switch (try_lock(descriptor, error)) {
        case LockAttempt::Acquired:
            return FileLockOutcome { FileLockOutcome::Locked { LockFile(descriptor, path) } };
        case LockAttempt::Failed:
            ::close(descriptor);
            return FileLockOutcome { FileLockOutcome::NotLocked { error } };
        case LockAttempt::Busy:
            break;
        }
        // Checked after the attempt, so a wait_limit of zero still gets one try. A sleep that runs
        // past the deadline is also followed by a last attempt.
        if (!(now() < deadline)) {
            ::close(descriptor);
            return FileLockOutcome { FileLockOutcome::NotLocked { std::nullopt } };
        }
        if (options.sleep)
            options.sleep(options.poll_interval);
        else
            std::this_thread::sleep_for(options.poll_interval);
    }
}

}
