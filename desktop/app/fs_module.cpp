/*
 * Turns a path sent by a page into one the program may use, and performs the reads and writes
 * behind it. scoped_path() comes first; the other functions take its result and check no scope
 * themselves. Whole-file reads and writes keep no state, while piecewise writing keeps an open
 * descriptor in a locked table between calls, found again by resource id and window label.
 */
#include "desktop/app/fs_module.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/error/system_error_text.h"
#include "common/files/atomic_write.h"
#include "common/files/whole_file.h"

#include <fmt/format.h>

namespace zarn::desktop {

std::expected<std::filesystem::path, std::string> scoped_path(config::ScopeRecord const* scope,
    config::ScopeFolders const& folders, std::string_view command, std::string_view path)
{
    auto refuse = [&] { return std::unexpected(fmt::format("{}: path not allowed: {}", command, path)); };
    std::filesystem::path const written(path);
    if (scope == nullptr || !written.is_absolute() || path.find('\0') != std::string_view::npos)
        return refuse();
    // Normalising before the check makes a parent step count for where it leads: /a/docs/../x is
    // judged as /a/x, not as something below /a/docs.
    auto const normal = written.lexically_normal();
    if (!config::scope_allows(*scope, folders, normal.string()))
        return refuse();
    // Follows the links of the part that exists; the rest stays as written.
    std::error_code error;
    auto const followed = std::filesystem::weakly_canonical(normal, error);
    // When the links cannot be followed, for instance because they form a loop, the real target is
    // unknown and the path is refused.
    if (error || !config::scope_allows(*scope, folders, followed.string()))
        return refuse();
    return normal;
}

std::expected<std::string, std::string> read_scoped_file(std::filesystem::path const& path)
{
    auto content = common::files::read_whole_file(path);
    if (!content)
        return std::unexpected(fmt::format("read {}: {}", path.string(), content.error()));
    // The outer result reports a failed read, the inner one whether there was a file; a missing
    // file becomes the usual system text for ENOENT.
    if (!*content)
        return std::unexpected(fmt::format("read {}: {}", path.string(), common::system_error_text(ENOENT)));
    return std::move(**content);
}

std::expected<void, std::string> write_scoped_file(std::filesystem::path const& path, std::string_view bytes)
{
    return common::files::write_user_file_atomically(path, bytes);
}

std::expected<std::uint64_t, std::string> OpenFiles::open_for_writing(
    std::string_view window_label, std::filesystem::path const& path)
{
    common::process::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.is_valid())
        return std::unexpected(fmt::format("open {}: {}", path.string(), common::system_error_text(errno)));
    std::lock_guard lock(mutex_);
    // Ids count up and are not handed out again, so a late write to a closed id cannot reach a
    // newer file.
    auto const rid = next_rid_++;
    files_.emplace(rid, std::make_shared<OpenFile>(OpenFile { std::string(window_label), path, std::move(fd) }));
    return rid;
}

std::expected<std::uint64_t, std::string> OpenFiles::write(
    std::string_view command, std::string_view window_label, std::uint64_t rid, std::string_view bytes)
{
    std::lock_guard lock(mutex_);
    auto found = files_.find(rid);
    // Another window's handle gives the same answer as an id that does not exist.
    if (found == files_.end() || found->second->window_label != window_label)
        return std::unexpected(fmt::format("{}: unknown resource id {}", command, rid));
    auto& file = *found->second;
    std::size_t written = 0;
    // One write may take fewer bytes than asked: of 10 bytes, a step of 4 leaves 6 to send from
    // offset 4. If a later step fails, the earlier bytes stay in the file.
    while (written < bytes.size()) {
        ssize_t const step = ::write(file.fd.get(), bytes.data() + written, bytes.size() - written);
        if (step < 0 && errno == EINTR)
            continue;
        if (step < 0)
            return std::unexpected(fmt::format("write {}: {}", file.path.string(), common::system_error_text(errno)));
        written += static_cast<std::size_t>(step);
    }
    return written;
}

std::expected<void, std::string> OpenFiles::close(
    std::string_view command, std::string_view window_label, std::uint64_t rid)
{
    std::shared_ptr<OpenFile> closing;
    {
        std::lock_guard lock(mutex_);
        auto found = files_.find(rid);
        if (found == files_.end() || found->second->window_label != window_label)
            return std::unexpected(fmt::format("{}: unknown resource id {}", command, rid));
        // Out of the table first, so the flush can block without holding up other handles; the id
        // is gone even when the flush fails.
        closing = std::move(found->second);
        files_.erase(found);
    }
    // EINVAL means that this kind of file cannot be flushed, which is no loss of data.
    if (::fsync(closing->fd.get()) != 0 && errno != EINVAL)
        return std::unexpected(fmt::format("write {}: {}", closing->path.string(), common::system_error_text(errno)));
    return {};
}

}
