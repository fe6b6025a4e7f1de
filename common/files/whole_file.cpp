/*
 * Reads a file to its end through POSIX calls, whose errno tells a missing file apart from a
 * failure.
 */
#include "common/files/whole_file.h"

#include "common/error/system_error_text.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zarn::common::files {

std::expected<std::optional<std::string>, std::string> read_whole_file(std::filesystem::path const& path)
{
    int descriptor;
    do
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        // Only ENOENT counts as missing; a denied path (EACCES), for instance, is an error.
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return std::unexpected(common::system_error_text(errno));
    }
    std::string text;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        ssize_t const got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, since close may overwrite errno.
            int const error = errno;
            ::close(descriptor);
            return std::unexpected(common::system_error_text(error));
        }
        if (got == 0)
            break;
        // A read may return less than the buffer holds, so only `got` bytes are appended. An empty
        // file thus gives an empty string, not nullopt.
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return std::optional<std::string>(std::move(text));
}

}
