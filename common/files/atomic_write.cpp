/*
 * Replaces a file by filling a temporary one, flushing it, renaming it over the target and
 * flushing the folder. The public functions differ in how they name the temporary file and in
 * whether they reach the folder by path or by descriptor; write_and_rename does the middle steps
 * for all of them. Failures inside those steps travel as errno numbers, and write_error adds the
 * target's path and the message at the end. When a faults object is given, it is asked before a
 * step runs whether that step should fail.
 */
#include "common/files/atomic_write.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <limits>

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"

namespace zarn::common::files {

namespace {

// A name is unusable as a file to replace when it is empty or names a folder step.
bool has_file_name(std::filesystem::path const& target)
{
    // A path with a trailing slash, such as "docs/", has an empty filename() and is refused as
    // well.
    std::string const name = target.filename().native();
    return !name.empty() && name != "." && name != "..";
}

// The errno the test seam asks this step to fail with, or 0.
int injected_failure(AtomicWriteFaults const* faults, AtomicWriteStep step)
{
    if (faults == nullptr || !faults->fail_with)
        return 0;
    return faults->fail_with(step);
}

// Closes the descriptor on every way out of a function, early error returns included. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int descriptor)
        : descriptor_(descriptor)
    {
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Runs the steps from creating the temporary file to the rename; the error is the system error
// that stopped them.
// `folder` is AT_FDCWD for paths, or a held folder's descriptor for names inside it.
// Writes the pieces in order, as many at once as one writev takes; a short write goes on where it
// stopped.
std::expected<void, int> write_pieces(
    int file, std::span<std::string_view const> pieces, AtomicWriteFaults const* faults)
{
    // These two mark the first byte not yet written, offset counting inside pieces[index]. With
    // pieces of 3 and 5 bytes, a write of 4 leaves index 1 and offset 1.
    std::size_t index = 0;
    std::size_t offset = 0;
    for (;;) {
        // Passes finished and empty pieces. Content without a single byte therefore returns before
        // the Write step is asked for, and the file stays empty.
        while (index < pieces.size() && offset == pieces[index].size()) {
            ++index;
            offset = 0;
        }
        if (index == pieces.size())
            return {};
        if (int const error = injected_failure(faults, AtomicWriteStep::Write))
            return std::unexpected(error);
        std::array<iovec, 256> vectors {};
        std::size_t count = 0;
        std::size_t budget = faults ? faults->max_bytes_per_write : std::numeric_limits<std::size_t>::max();
        // Only the first vector can start inside a piece; from is 0 for those after it. A budget
        // of 4 over pieces of 3 and 5 bytes gives vectors of 3 and 1. Pieces that find no slot
        // wait for the next round.
        for (std::size_t i = index, from = offset; i < pieces.size() && count < vectors.size() && budget > 0;
             ++i, from = 0) {
            std::size_t const length = std::min(pieces[i].size() - from, budget);
            if (length == 0)
                continue;
            // The cast is needed because iovec has a non-const pointer, being shared with readv;
            // writev only reads through it.
            vectors[count++] = iovec { const_cast<char*>(pieces[i].data() + from), length };
            budget -= length;
        }
        ssize_t const written = ::writev(file, vectors.data(), static_cast<int>(count));
        if (written < 0) {
            // A signal arrived before any byte was written, so index and offset still hold and the
            // same range is tried again.
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (written == 0)
            return std::unexpected(0); // reported as "failed to write whole buffer"
        // Spends the written count piece by piece, since a short write may cross several pieces
        // and stop inside one. The count never exceeds what the vectors held, so index stays in
        // range while left is above zero.
        for (auto left = static_cast<std::size_t>(written); left > 0;) {
            std::size_t const step = std::min(pieces[index].size() - offset, left);
            offset += step;
            left -= step;
            if (offset == pieces[index].size()) {
                ++index;
                offset = 0;
            }
        }
    }
}

// Stops at the first failure and leaves the temporary file where it is; removing it is up to the
// caller. The default mode lets only the owner read and write the new file.
std::expected<void, int> write_and_rename(int folder, std::filesystem::path const& temporary,
    std::filesystem::path const& target, std::span<std::string_view const> pieces, AtomicWriteFaults const* faults,
    mode_t mode = 0600)
{
    if (int const error = injected_failure(faults, AtomicWriteStep::Create))
        return std::unexpected(error);
    int raw;
    // O_EXCL makes an existing name fail with EEXIST instead of being opened and written into.
    do
        raw = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return std::unexpected(errno);
    Descriptor file(raw);

    if (auto written = write_pieces(file.get(), pieces, faults); !written)
        return written;

    if (int const error = injected_failure(faults, AtomicWriteStep::Sync))
        return std::unexpected(error);
    // Must come before the rename: otherwise a crash could leave the target's name on content that
    // never reached the disk.
    if (::fsync(file.get()) != 0)
        return std::unexpected(errno);

    if (int const error = injected_failure(faults, AtomicWriteStep::Rename))
        return std::unexpected(error);
    // Both names lie in the same folder, so the rename replaces the target in one step; between
    // file systems it would fail.
    if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0)
        return std::unexpected(errno);
    return {};
}

// A rename changes the folder, not the file, so the earlier fsync of the file does not cover it.
std::expected<void, int> sync_folder(std::filesystem::path const& target, AtomicWriteFaults const* faults)
{
    if (int const error = injected_failure(faults, AtomicWriteStep::SyncFolder))
        return std::unexpected(error);
    auto folder = target.parent_path();
    // A bare name such as "state.json" has an empty parent path, which open would reject.
    if (folder.empty())
        folder = ".";
    int const raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0)
        return std::unexpected(errno);
    Descriptor descriptor(raw);
    if (::fsync(descriptor.get()) != 0)
        return std::unexpected(errno);
    return {};
}

std::string write_error(std::filesystem::path const& target, int error)
{
    std::string const cause = error == 0 ? std::string("failed to write whole buffer") : system_error_text(error);
    return fmt::format("write {}: {}", path_text(target), cause);
}

}

std::filesystem::path atomic_write_temporary_path(std::filesystem::path const& target)
{
    std::string const name = target.filename().native();
    // Only the last extension is replaced: "a.tar.gz" becomes "a.tar.tmp".
    auto const dot = name.rfind('.');
    // A name whose only dot is its first character (".cfg") has no extension.
    std::string const stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return target.parent_path() / (stem + ".tmp");
}

std::expected<void, std::string> write_file_atomically(
    std::filesystem::path const& target, std::string_view bytes, AtomicWriteFaults const* faults)
{
    // Without a file name the temporary path would be the target itself (or a folder step).
    if (!has_file_name(target))
        return std::unexpected(write_error(target, EISDIR));

    auto const temporary = atomic_write_temporary_path(target);

    int remove_error = injected_failure(faults, AtomicWriteStep::RemoveStale);
    // ENOENT is the usual case, no leftover. One that stayed would make the exclusive create fail.
    if (remove_error == 0 && ::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        remove_error = errno;
    if (remove_error != 0)
        return std::unexpected(fmt::format("remove {}: {}", path_text(temporary), system_error_text(remove_error)));

    if (auto written = write_and_rename(AT_FDCWD, temporary, target, std::span(&bytes, 1), faults); !written)
        return std::unexpected(write_error(target, written.error()));
    if (auto synced = sync_folder(target, faults); !synced)
        return std::unexpected(write_error(target, synced.error()));
    return {};
}

std::expected<void, std::string> write_file_atomically_in(
    int folder, std::filesystem::path const& target, std::string_view bytes, AtomicWriteFaults const* faults)
{
    return write_file_atomically_in(folder, target, std::span(&bytes, 1), faults);
}

std::expected<void, std::string> write_file_atomically_in(int folder, std::filesystem::path const& target,
    std::span<std::string_view const> pieces, AtomicWriteFaults const* faults)
{
    if (!has_file_name(target))
        return std::unexpected(write_error(target, EISDIR));
    // Only bare names go to the calls below, because an absolute path would make them ignore the
    // folder descriptor. The full target serves for error texts alone.
    auto const name = target.filename();
    auto const temporary = atomic_write_temporary_path(name);

    int remove_error = injected_failure(faults, AtomicWriteStep::RemoveStale);
    if (remove_error == 0 && ::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT)
        remove_error = errno;
    if (remove_error != 0) {
        return std::unexpected(fmt::format(
            "remove {}: {}", path_text(atomic_write_temporary_path(target)), system_error_text(remove_error)));
    }

    if (auto written = write_and_rename(folder, temporary, name, pieces, faults); !written)
        return std::unexpected(write_error(target, written.error()));
    int sync_error = injected_failure(faults, AtomicWriteStep::SyncFolder);
    // Flushes through the held descriptor, as the path might lead to a different folder by now.
    if (sync_error == 0 && ::fsync(folder) != 0)
        sync_error = errno;
    if (sync_error != 0)
        return std::unexpected(write_error(target, sync_error));
    return {};
}

std::expected<void, std::string> write_user_file_atomically(std::filesystem::path const& target, std::string_view bytes)
{
    if (!has_file_name(target))
        return std::unexpected(write_error(target, EISDIR));
    std::array<unsigned char, 8> random {};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        return std::unexpected(write_error(target, errno));
    std::string suffix;
    // Two digits for each byte, zero-padded, so the suffix always has 16 characters.
    for (auto byte : random)
        suffix += fmt::format("{:02x}", byte);
    auto const temporary = target.parent_path() / fmt::format(".{}.{}.part", target.filename().native(), suffix);
    // The user's own files keep the modes the user's umask gives new documents.
    if (auto written = write_and_rename(AT_FDCWD, temporary, target, std::span(&bytes, 1), nullptr, 0666); !written) {
        ::unlink(temporary.c_str());
        return std::unexpected(write_error(target, written.error()));
    }
    if (auto synced = sync_folder(target, nullptr); !synced)
        return std::unexpected(write_error(target, synced.error()));
    return {};
}

}
