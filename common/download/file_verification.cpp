/*
 * Decides whether a file has the expected size and digest, trying the cheap evidence first. The
 * size is checked, then the marker; only when the marker does not match is the file opened and
 * hashed. The file's identity is captured before hashing and compared afterwards, and a marker is
 * written only if it held still. Problems along the way end in false, apart from a failed marker
 * write, which is just logged.
 */
#include "common/download/file_verification.h"

#include "common/text/ascii.h"

#include "common/crypto/sha256.h"
#include "common/files/atomic_write.h"
#include "common/files/path_text.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/process/owned_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zarn::common::download {

namespace {

auto& log()
{
    return common::logging::logger("zarn_common::download");
}

// Reads all of `fd` until end of file, at most `limit` bytes; none when reading fails or the file
// holds more.
std::optional<std::string> read_small_file(int fd, std::size_t limit)
{
    std::string content;
    char buffer[512];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(n));
        // Checked after appending, so the text can pass the limit by up to one buffer before it is
        // rejected. With a limit of 4096 and full reads of 512, eight reads are accepted and a
        // ninth that returns data gives none.
        if (content.size() > limit)
            return std::nullopt;
    }
}

bool marker_matches(std::filesystem::path const& marker, std::string_view expected_sha256, std::size_t max_marker_bytes)
{
    process::OwnedFd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_valid())
        return false;
    auto const content = read_small_file(fd.get(), max_marker_bytes);
    if (!content)
        return false;
    return text::equals_ignoring_ascii_case(text::trim_ascii_whitespace(*content), expected_sha256);
}

// An inode number is unique only within its device, so both are compared. Nanoseconds are included
// to notice a rewrite within the same second that keeps the size.
bool same_version(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}

std::filesystem::path verified_marker_path(std::filesystem::path const& path)
{
    std::filesystem::path marker = path;
    marker += ".verified";
    return marker;
}

bool verify_file_sha256(std::filesystem::path const& path, std::uint64_t expected_size,
    std::string_view expected_sha256, FileVerificationLimits const& limits)
{
    if (expected_sha256.empty())
        return false;
    struct stat before { };
    if (::stat(path.c_str(), &before) != 0 || static_cast<std::uint64_t>(before.st_size) != expected_size)
        return false;

    auto const marker = verified_marker_path(path);
    if (marker_matches(marker, expected_sha256, limits.max_marker_bytes))
        return true;

    process::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_valid())
        return false;
    // The path may have been given another file since the stat above, so the size is checked again
    // on the descriptor. This status is also the baseline for the comparison after hashing.
    struct stat opened { };
    if (::fstat(fd.get(), &opened) != 0 || static_cast<std::uint64_t>(opened.st_size) != expected_size)
        return false;

    crypto::Sha256Hasher hasher;
    // At least one byte: a read into an empty buffer returns 0, which the loop would take for end
    // of file.
    std::vector<std::byte> buffer(limits.read_buffer_bytes > 0 ? limits.read_buffer_bytes : 1);
    for (;;) {
        ssize_t const n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        hasher.update(std::span<std::byte const>(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (!text::equals_ignoring_ascii_case(hasher.finish_hex(), expected_sha256))
        return false;

    // The marker vouches for what is at `path` now, so it is written only when the path still names
    // the file just hashed and nothing changed it meanwhile (a download that renamed a new file
    // into place, or a writer that changed it in place).
    struct stat after_open { };
    struct stat after_path { };
    // fstat notices a change made in place to the hashed file, while stat notices another file
    // renamed over the path. Either one gives false, even though the digest matched.
    if (::fstat(fd.get(), &after_open) != 0 || !same_version(opened, after_open)
        || ::stat(path.c_str(), &after_path) != 0 || !same_version(opened, after_path))
        return false;

    if (auto written = files::write_file_atomically(marker, expected_sha256); !written)
        ZARN_LOG_DEBUG(log(), "marker {} not written: {}", files::path_text(marker), written.error());
    return true;
}

}
