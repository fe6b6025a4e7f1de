// The turn journal of one journal folder ("acp-turns"): its JournalState behind the journal's
// lock, bound to its folder and to the held "journal.lock", and the registry that makes one
// journal per folder per process.
//
// Opening (open_turn_journal): the first open of a folder in a process creates it (0700, each new
// folder's name flushed to the folder holding it, so that a crash cannot lose the folder of a
// flushed snapshot), refuses a root that is a symlink or not a directory, takes the cross-process
// lock on "journal.lock" (about half a second of waiting at most; a link in its place is refused),
// reads and checks "state.json" (opened without following links and without blocking, so a FIFO or
// symlink is refused, never waited on), records the turns a restart interrupted as uncertain
// (never run again), writes the snapshot back and then the "ACP1" marker. Later opens of the same
// path return the same journal without touching the disk. The registry keeps at most 32 journals;
// one whose folder has vanished is dropped from it at the next open of another path (whoever still
// holds it may go on using it).
//
// Every change follows one pattern (mutate): a copy of the state under the journal's lock, the
// operation on the copy, and the whole snapshot written only when the copy differs. A failed write
// leaves memory and file as they were and the journal failed for the rest of the process:
// "acp_journal_failed: {}; restart the node after restoring storage". The snapshot is written
// through a descriptor of the folder held since the open, so a journal whose folder was removed and
// made again cannot overwrite the new owner's files; it fails instead.
//
// Open errors: "acp_record_capacity: too many profiles", "acp_journal_open: {}", "acp_journal_open:
// the journal root must be a directory, not a symlink", "acp_journal_lock: {}", "acp_journal_busy:
// another node owns this profile, or locking is unavailable: {}", "acp_journal_corrupt: initialized
// profile is missing its snapshot", "acp_journal_read: {}", "acp_journal_read: expected a regular
// snapshot file", "acp_journal_read: snapshot exceeds 40 MiB", "acp_journal_corrupt: {}",
// "acp_journal_corrupt: unsupported version or record capacity", "acp_journal_corrupt: invalid
// retained record", "acp_journal_initialize: {}", the write texts, the bare system error text.
//
// Threads: every call blocks on file work (an fsync per persisted change, the lock wait at open):
// call from the blocking pool (spawn_blocking), never from the UI thread or an I/O thread. Lock
// order: the registry's lock is never held with a journal's lock; a caller holding an agent's lock
// may take the journal's lock inside it. An open of a large snapshot reads it on a few
// short-lived threads of its own (common/files/descriptor_read.h) and closes the file its
// write-back replaced on one more, which outlives the open by the time the kernel takes to free
// that file's cached pages; neither uses the blocking pool.
#pragma once

#include "common/files/atomic_write.h"
#include "common/files/file_lock.h"
#include "edge-core/acp/record/journal_limits.h"
#include "edge-core/acp/record/journal_state.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarn::common {
class Clock;
}

namespace zarn::edge::acp {

// What every journal of a registry shares: the clock all Unix-ms times come from, the limits, the
// lock wait and, for tests, injected write failures.
struct JournalOptions {
    std::shared_ptr<common::Clock const> clock;
    JournalLimits limits {};
    common::files::FileLockOptions lock {};
    std::shared_ptr<common::files::AtomicWriteFaults const> write_faults {};
    // For tests: called before the open flushes a folder it created a folder in, with that parent's
    // path; a non-zero errno makes the flush fail as if fsync had returned it.
    std::function<int(std::filesystem::path const& parent)> folder_sync_fails {};
};

class TurnJournal {
public:
    ~TurnJournal();
    TurnJournal(TurnJournal const&) = delete;
    TurnJournal& operator=(TurnJournal const&) = delete;

    // One journal mutation. `operation(JournalState& copy)` returns std::expected<R, std::string>;
    // its error discards the copy. Returns the operation's result, or the journal's failure text.
    template <typename Operation>
    auto mutate(Operation&& operation) -> std::invoke_result_t<Operation, JournalState&>
    {
        std::lock_guard lock(mutex_);
        if (state_.failure)
            return std::unexpected(*state_.failure);
        JournalState copy = copy_journal_state(state_);
        auto result = std::forward<Operation>(operation)(copy);
        if (!result)
            return result;
        if (auto committed = commit_locked(std::move(copy)); !committed)
            return std::unexpected(std::move(committed).error());
        return result;
    }

    // Runs `change(JournalState&)` on the state itself under the journal's lock, writing nothing:
    // for the changes that reach the disk with the next mutation (event sequence numbers, streamed
    // text). A change must take its own copy of a record before changing it (own_entry).
    template <typename Change>
    auto change_in_place(Change&& change)
    {
        std::lock_guard lock(mutex_);
        return std::forward<Change>(change)(state_);
    }

    // change_in_place for the changes of the replay buffers: `change(JournalState&, std::uint64_t&
    // retained_event_bytes)` keeps the journal-wide total of retained event bytes in step with what
    // it keeps and drops, so that a bound on that total needs no walk over every retained turn.
    template <typename Change>
    auto change_replay_in_place(Change&& change)
    {
        std::lock_guard lock(mutex_);
        return std::forward<Change>(change)(state_, retained_event_bytes_);
    }

    // The sum of every retained turn's replay bytes.
    std::uint64_t retained_event_bytes() const;

    // A copy of the state, for readers and tests.
    JournalState snapshot() const;
    std::filesystem::path const& state_path() const { return state_path_; }
    common::Clock const& clock() const { return *options_.clock; }
    JournalLimits const& limits() const { return options_.limits; }
    std::uint64_t now_ms() const;

private:
    friend class JournalRegistry;
    TurnJournal(int folder, std::filesystem::path state_path, common::files::LockFile lock_file, JournalState state,
        JournalOptions options);

    // Compares `copy` with the state and writes it when it differs; sets the failure on a write error.
    std::expected<void, std::string> commit_locked(JournalState copy);

    // The folder's descriptor (O_DIRECTORY), held since the open: every write goes through it.
    int folder_ = -1;
    std::filesystem::path state_path_;
    common::files::LockFile lock_file_;
    JournalOptions options_;
    // The journal's lock: guards state_.
    mutable std::mutex mutex_;
    JournalState state_;
    // The sum of the entries' replay.retained_bytes in state_: recounted when a mutation replaces
    // the state, kept in step by change_replay_in_place otherwise.
    std::uint64_t retained_event_bytes_ = 0;
};

// The process's journals, one per folder path: an explicit object made at start-up (held by
// ProgramServices) and passed to whoever opens journals. Paths are compared as given, component by
// component ("." and empty components ignored, case counts), never made absolute; a folder spelled
// two ways is two keys, and the second open then finds the lock held and fails busy.
class JournalRegistry {
public:
    explicit JournalRegistry(JournalOptions options);

    std::expected<std::shared_ptr<TurnJournal>, std::string> open(std::filesystem::path const& folder);

    JournalOptions const& options() const { return options_; }
    std::size_t size() const;

private:
    std::expected<std::shared_ptr<TurnJournal>, std::string> open_new(std::filesystem::path const& folder);

    JournalOptions const options_;
    // The registry's lock: guards journals_, held across a whole open; never with a journal's lock.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::filesystem::path, std::shared_ptr<TurnJournal>>> journals_;
};

// registry.open(folder).
std::expected<std::shared_ptr<TurnJournal>, std::string> open_turn_journal(
    JournalRegistry& registry, std::filesystem::path const& folder);

// Whether two folder paths name the same registry key.
bool journal_paths_equal(std::filesystem::path const& a, std::filesystem::path const& b);

// "acp_journal_failed: {}; restart the node after restoring storage".
std::string journal_failure_text(std::string_view write_error);

}
