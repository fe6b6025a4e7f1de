// Whole-file replacement that a reader sees either before or after, never half done: the bytes go
// to a temporary file beside the target, reach the disk, and only then take the target's name by
// rename; the folder is then flushed so that the rename itself survives a crash.
//
// The temporary file is the target with its extension replaced by "tmp" (state.json -> state.tmp,
// kit -> kit.tmp, .cfg -> .cfg.tmp). It is created fresh each time (a leftover from a crash is
// removed first) and left behind when a step fails; the next call removes it.
//
// Synchronous and blocking. The function takes no lock: writers of one target must serialise
// themselves, since two unsynchronised writers would remove or replace each other's temporary file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace zarn::common::files {

// The temporary path write_file_atomically uses for `target`.
std::filesystem::path atomic_write_temporary_path(std::filesystem::path const& target);

// The operating-system steps of write_file_atomically, in order. Write may happen more than once.
enum class AtomicWriteStep {
    RemoveStale,
    Create,
    Write,
    Sync,
    Rename,
    SyncFolder,
};

// A test seam: before each step, `fail_with` may return an errno to make that step fail as if the
// system call had returned it (0 lets it run). `max_bytes_per_write` cuts each write short.
struct AtomicWriteFaults {
    std::function<int(AtomicWriteStep)> fail_with;
    std::size_t max_bytes_per_write = std::numeric_limits<std::size_t>::max();
};

// Replaces `target` with `bytes` (which may be empty). Errors: "remove {temporary}: {system error}"
// when a stale temporary file cannot be removed; "write {target}: {system error}" when creating,
// writing, flushing or renaming fails, in which case the target keeps its previous content. A
// failure to flush the folder after the rename gives the same "write" error although the new
// content is then already in place (only its survival of a crash is uncertain).
std::expected<void, std::string> write_file_atomically(
    std::filesystem::path const& target, std::string_view bytes, AtomicWriteFaults const* faults = nullptr);

// The same replacement inside a folder held open: `folder` is an O_DIRECTORY descriptor and the
// temporary file, the rename and the folder flush all go through it, by name. A writer bound this
// way to a folder that was removed (and perhaps made again under the same path) can only write into
// the vanished folder, and fails there, instead of replacing a newer owner's file. `target` is the
// file's path for the error texts (the same texts as above); its file name is the name inside the
// folder. The descriptor stays the caller's.
std::expected<void, std::string> write_file_atomically_in(
    int folder, std::filesystem::path const& target, std::string_view bytes, AtomicWriteFaults const* faults = nullptr);
// The same with the content given as pieces in order (written with gathering writes, never joined).
std::expected<void, std::string> write_file_atomically_in(int folder, std::filesystem::path const& target,
    std::span<std::string_view const> pieces, AtomicWriteFaults const* faults = nullptr);

// The same replacement for a file in the user's own folders (a document the user saves): the
// temporary file is a fresh hidden name beside the target (".{name}.{random}.part", created
// exclusively, so that no file of the user's is ever removed or reused), it gets the modes the
// user's umask gives new files (0666 less umask), and it is removed again when a step fails.
// Errors: "write {target}: {system error}"; the target then keeps its previous content.
std::expected<void, std::string> write_user_file_atomically(
    std::filesystem::path const& target, std::string_view bytes);

}
