/*
 * Keeps the set of files the user has picked and opens and reads them. Paths are compared in
 * canonical form, with links and dot segments resolved, both when they are remembered and when
 * they are checked. A caller takes the canonical path that check returns, opens it once with
 * open_picked_file, and passes the result to read_picked_file until that returns 0.
 */
#include "desktop/brand/picked_paths.h"

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/text/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace zarn::desktop {

// The file must exist, as canonical fails otherwise. The path is resolved before the lock is
// taken, so a slow disk does not hold up other users of the registry.
std::expected<PickedFile, std::string> PickedPaths::remember(std::string_view path)
{
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error)
        return std::unexpected(fmt::format(
            "register {}: canonicalize: {}", common::text::utf8_lossy(path), common::system_error_text(error.value())));
    // Both texts are made before the canonical path is moved into the set.
    PickedFile picked {
        .path = common::files::path_text(canonical),
        .name = common::files::path_text(canonical.filename()),
    };
    auto paths = paths_.lock();
    if (paths.is_poisoned())
        return std::unexpected(fmt::format("pick registry: {}", common::poisoned_lock_error));
    paths->insert(std::move(canonical));
    return picked;
}

// A path that cannot be resolved, such as that of a deleted file, counts as not picked.
bool PickedPaths::contains(std::filesystem::path const& path) const
{
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (error)
        return false;
    return paths_.lock()->contains(canonical);
}

// Another spelling of a picked file passes: after /data/a.txt is picked, /data/sub/../a.txt is
// accepted if sub is a directory there. Callers should open the returned path, not the text they
// passed in.
std::expected<std::filesystem::path, std::string> PickedPaths::check(std::string_view path) const
{
    auto paths = paths_.lock();
    if (paths.is_poisoned())
        return std::unexpected(fmt::format("pick registry: {}", common::poisoned_lock_error));
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error)
        return std::unexpected(fmt::format("brand_upload: canonicalize {}: {}", common::text::utf8_lossy(path),
            common::system_error_text(error.value())));
    if (!paths->contains(canonical))
        return std::unexpected(
            fmt::format("brand_upload: path not picked via brand_pick_files: {}", common::text::utf8_lossy(path)));
    return canonical;
}

std::expected<OpenedPickedFile, std::string> open_picked_file(std::filesystem::path const& canonical)
{
    int fd;
    // O_NOFOLLOW makes the open fail if the last component has become a link since the check.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. An open interrupted by a
    // signal is tried again.
    do
        fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(common::system_error_text(errno));
    // From here the descriptor has an owner, so the error returns below close it.
    OpenedPickedFile opened { .fd = common::process::OwnedFd(fd), .size_bytes = 0 };
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return std::unexpected(common::system_error_text(errno));
    // A directory can be opened for reading and would fail only at the first read, so it is
    // refused here with the same cause.
    if (S_ISDIR(info.st_mode))
        return std::unexpected(common::system_error_text(EISDIR));
    // Reads wait for a FIFO's writer again; only the open was not to wait.
    int const flags = ::fcntl(fd, F_GETFL);
    // Clears that one flag and keeps the others as they were.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(common::system_error_text(errno));
    opened.size_bytes = static_cast<std::uint64_t>(info.st_size);
    opened.is_fifo = S_ISFIFO(info.st_mode);
    return opened;
}

// Follows the convention of read: a count that may be short, 0 at the end, or -1 with the cause in
// errno, which the caller must take before making another call.
ssize_t read_picked_file(OpenedPickedFile const& file, std::span<char> buffer)
{
    if (file.is_fifo) {
        // A FIFO that never had a writer reads as ended at once; poll reports it readable only
        // once a writer has written, or has come and gone (POLLHUP).
        pollfd watched { .fd = file.fd.get(), .events = POLLIN, .revents = 0 };
        int ready;
        do
            ready = ::poll(&watched, 1, -1);
        while (ready < 0 && errno == EINTR);
        if (ready < 0)
            return -1;
    }
    ssize_t got;
    do
        got = ::read(file.fd.get(), buffer.data(), buffer.size());
    while (got < 0 && errno == EINTR);
    return got;
}

std::expected<PickedFile, std::string> picked_paths_remember(PickedPaths& picked, std::string_view path)
{
    return picked.remember(path);
}

std::expected<std::filesystem::path, std::string> picked_paths_check(PickedPaths const& picked, std::string_view path)
{
    return picked.check(path);
}

}
