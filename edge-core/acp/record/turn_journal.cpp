/*
 * Opens a profile folder's turn journal and keeps its memory and disk copies in step.
 * JournalRegistry keeps one TurnJournal per folder; a first open creates and locks the folder,
 * loads and checks the snapshot, ends unfinished entries as uncertain, writes the state back and
 * only then marks the lock file. Later changes reach commit_locked, which replaces state_ only
 * once the new snapshot is written. The registry's mutex covers its list and the whole of an open,
 * while each journal's own mutex covers its state.
 */
#include "edge-core/acp/record/turn_journal.h"

#include "common/error/system_error_text.h"
#include "common/files/descriptor_read.h"
#include "common/json/json_writer.h"
#include "common/process/owned_fd.h"
#include "common/time/clock.h"
#include "edge-core/acp/record/journal_snapshot.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_outcome.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace zarn::edge::acp {

namespace {

using common::system_error_text;
using common::json::Value;

constexpr std::string_view state_file_name = "state.json";
constexpr std::string_view lock_file_name = "journal.lock";
// Written to the lock file once the first snapshot is stored. Later opens look only at the file's
// size: a non-empty lock file without state.json means that a snapshot was lost.
constexpr std::string_view journal_marker = "ACP1";
constexpr std::string_view uncertain_after_restart
    = "acp_turn_uncertain: node restarted before recording a terminal result; work was not rerun";

using common::process::OwnedFd;

bool is_id_length_valid(std::string const& id, JournalLimits const& limits)
{
    return !id.empty() && id.size() <= limits.max_id_bytes;
}

// Accepts only the listed members. "text" and "text_truncated" are required, and exactly one of
// "stop_reason" and "error_reason" must be present.
bool is_terminal_valid(Value const& terminal, JournalLimits const& limits)
{
    if (!terminal.is_object())
        return false;
    static constexpr std::array<std::string_view, 6> allowed { "text", "usage", "session_id", "stop_reason",
        "error_reason", "text_truncated" };
    for (auto const& [name, value] : terminal.items()) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            return false;
    }
    auto const text = terminal.find("text");
    if (text == terminal.end() || !text->is_string())
        return false;
    auto const truncated = terminal.find("text_truncated");
    if (truncated == terminal.end() || !truncated->is_boolean())
        return false;
    auto const session_id = terminal.find("session_id");
    if (session_id != terminal.end()) {
        if (!session_id->is_string())
            return false;
        auto const& id = session_id->get_ref<std::string const&>();
        if (id.empty() || id.size() > limits.max_id_bytes)
            return false;
    }
    auto const stop = terminal.find("stop_reason");
    auto const error = terminal.find("error_reason");
    bool const has_stop = stop != terminal.end();
    bool const has_error = error != terminal.end();
    // Equal flags mean both reasons or neither. A terminal that has only "stop_reason" passes;
    // adding "error_reason" to it, or removing the reason, refuses it.
    if (has_stop == has_error)
        return false;
    if (!(has_stop ? *stop : *error).is_string())
        return false;
    // The size is that of the value written out again, so the spacing of the loaded text does not
    // count.
    return common::json::write(terminal).size() <= limits.max_terminal_bytes;
}

// The entry rules of a loaded snapshot, in their order; the first broken one refuses the entry.
bool entry_rules_hold(Entry const& entry, std::uint32_t version, JournalLimits const& limits,
    std::set<std::tuple<std::string, std::string, std::string>>& triples, std::set<std::string>& result_ids)
{
    if (!is_id_length_valid(entry.agent, limits) || !is_id_length_valid(entry.conversation, limits)
        || !is_id_length_valid(entry.turn, limits))
        return false;
    // Agent, conversation and turn together must be unique, because retained_admission_status
    // answers from the first entry that matches them. The sets are shared across all entries of
    // one load.
    if (!triples.emplace(entry.agent, entry.conversation, entry.turn).second)
        return false;
    if (!result_ids.insert(entry.result_id).second)
        return false;
    if (!is_hex_text(entry.result_id, 32) || entry.generation == 0 || !is_hex_text(entry.payload_hash, 64))
        return false;
    // Absent is allowed, zero is not; admit_turn never stores zero because its floor test refuses
    // it.
    if (entry.issued_at_ms && *entry.issued_at_ms == 0)
        return false;
    // A released entry has given up its terminal but keeps its end. An unreleased one has both,
    // when finished, or neither, while running.
    if (entry.released) {
        if (entry.terminal || !entry.ended)
            return false;
    } else if (entry.terminal.has_value() != entry.ended.has_value()) {
        return false;
    }
    if (entry.released && *entry.released != "acknowledged" && *entry.released != "expired")
        return false;
    if (entry_prompt_bytes(entry) > limits.max_prompt_json_bytes)
        return false;
    if (!checkpoint_rules_hold(entry.tools, limits))
        return false;
    if (entry.continued_from && !is_bounded_parent_identity(*entry.continued_from, limits))
        return false;
    if (entry.session_binding && !is_hex_text(*entry.session_binding, 64))
        return false;
    if (entry.terminal && !is_terminal_valid(*entry.terminal, limits))
        return false;
    // Version 1 does not allow a session id in the terminal. From version 2 on it is allowed only
    // when the entry has no session record, so the id is never held in two places.
    if (entry.terminal && entry.terminal->contains("session_id") && (version == 1 || entry.session))
        return false;
    if (entry.session) {
        if (version == 1 || entry.released || !session_usage_is_valid(*entry.session))
            return false;
        // The session record and the terminal share one byte budget. If the limit were 1000, a
        // 600-byte session would leave 400 bytes for the terminal, even though each alone would
        // fit.
        std::string session_text;
        json_write_session_usage(session_text, *entry.session);
        std::size_t const terminal_size = entry.terminal ? common::json::write(*entry.terminal).size() : 0;
        if (session_text.size() + terminal_size > limits.max_terminal_bytes)
            return false;
    }
    return true;
}

std::expected<JournalState, std::string> check_loaded_state(JournalState state, JournalLimits const& limits)
{
    // The limits on the whole state are checked before the single entries, so an oversized journal
    // is refused without walking through the entry rules.
    std::size_t unreleased = 0;
    for (auto const& entry : state.entries)
        unreleased += entry->released ? 0 : 1;
    if (state.version < 1 || state.version > 3 || !context_rules_hold(state.contexts, limits)
        || state.entries.size() > limits.max_entries || unreleased > limits.max_unreleased_entries)
        return std::unexpected(std::string("acp_journal_corrupt: unsupported version or record capacity"));
    std::set<std::tuple<std::string, std::string, std::string>> triples;
    std::set<std::string> result_ids;
    for (auto const& entry : state.entries) {
        if (!entry_rules_hold(*entry, state.version, limits, triples, result_ids))
            return std::unexpected(std::string("acp_journal_corrupt: invalid retained record"));
    }
    // Raised only after the entry rules have run, because they depend on the version that was
    // loaded. The write-back in open_new then stores the state as version 3.
    state.version = 3;
    return state;
}

// What a restart left behind: running turns become uncertain (never run again), their contexts
// note the interruption, and briefings of dossiers without an instance are cleared.
void recover_after_restart(JournalState& state, JournalLimits const& limits, std::uint64_t now_ms)
{
    std::vector<std::string> unended;
    for (auto& ref : state.entries) {
        if (ref->ended)
            continue;
        // The ids are copied and used after the loop, since record_context_interruption takes the
        // whole state and should find every entry already ended.
        unended.push_back(ref->result_id);
        Entry& entry = own_entry(ref);
        apply_terminal_metadata(
            entry, TurnOutcome { TurnFailure { std::string(uncertain_after_restart) } }, limits, now_ms);
    }
    for (auto const& result_id : unended)
        record_context_interruption(state, result_id);
    for (auto& ref : state.contexts) {
        // All conditions are tested before own_context is called, so contexts that need no
        // clearing are left as they are.
        if (ref->dossier.is_object() && !ref->dossier.contains("instance") && ref->dossier.contains("briefing"))
            clear_dossier_briefing(own_context(ref).dossier);
    }
}

// Creates `folder` and its missing parents, then flushes each new folder's name to the folder that
// holds it: a snapshot flushed inside is lost with its folder should a crash drop the folder's
// entry. Gives whether `folder` itself was made, or the errno of the failed step.
std::expected<bool, int> create_folder_durably(
    std::filesystem::path const& folder, std::function<int(std::filesystem::path const&)> const& sync_fails)
{
    std::vector<std::filesystem::path> missing;
    // A trailing slash leaves an empty last component: "a/b/" is probed as "a/b", so the folder is
    // not listed twice.
    std::filesystem::path probe = folder.has_filename() ? folder : folder.parent_path();
    // Walks upwards and collects what is missing, deepest first. If only /a exists, /a/b/c gives
    // [/a/b/c, /a/b]. The root is its own parent and needs the extra stop; a relative path ends
    // when it becomes empty.
    while (!probe.empty()) {
        struct stat status { };
        if (::lstat(probe.c_str(), &status) == 0)
            break;
        missing.push_back(probe);
        if (probe == probe.parent_path())
            break;
        probe = probe.parent_path();
    }
    std::error_code created_error;
    bool const is_created = std::filesystem::create_directories(folder, created_error);
    if (created_error)
        return std::unexpected(created_error.value());
    // A new name is recorded in its parent, so the parent is what gets flushed: for [/a/b/c, /a/b]
    // that is /a/b, then /a. A relative single name has no parent path and uses the current
    // folder.
    for (auto const& made : missing) {
        std::filesystem::path const parent = made.has_parent_path() ? made.parent_path() : ".";
        // A nonzero result from the hook is taken as the errno of this step, and the real flush is
        // skipped.
        int error = sync_fails ? sync_fails(parent) : 0;
        if (error == 0) {
            OwnedFd holder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (holder.get() < 0 || ::fsync(holder.get()) != 0)
                error = errno;
        }
        if (error != 0)
            return std::unexpected(error);
    }
    return is_created;
}

// A snapshot read, with its file still open (see close_replaced_snapshot).
struct ReadSnapshot {
    std::string bytes;
    OwnedFd file;
};

// Reads state.json through the held folder: absent gives nullopt.
std::expected<std::optional<ReadSnapshot>, std::string> read_snapshot(int folder, JournalLimits const& limits)
{
    // Opening relative to the held descriptor keeps to the same folder even if its path is renamed
    // meanwhile. O_NOFOLLOW turns a symlink into ELOOP, and O_NONBLOCK keeps the open from waiting
    // on a FIFO.
    int const raw
        = ::openat(folder, std::string(state_file_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        int const error = errno;
        if (error == ENOENT)
            return std::optional<ReadSnapshot> {};
        if (error == ELOOP)
            return std::unexpected(std::string("acp_journal_read: expected a regular snapshot file"));
        return std::unexpected(fmt::format("acp_journal_read: {}", system_error_text(error)));
    }
    OwnedFd file(raw);
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(system_error_text(errno));
    // Checked on the open descriptor, so the file tested is the file read.
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::string("acp_journal_read: expected a regular snapshot file"));
    auto read = common::files::read_from_start(
        file.get(), static_cast<std::size_t>(status.st_size), limits.max_snapshot_bytes);
    if (!read)
        return std::unexpected(fmt::format("acp_journal_read: {}", system_error_text(read.error())));
    if (read->size() > limits.max_snapshot_bytes)
        return std::unexpected(std::string("acp_journal_read: snapshot exceeds 40 MiB"));
    return std::optional<ReadSnapshot>(ReadSnapshot { .bytes = std::move(*read), .file = std::move(file) });
}

// Files from this size on are closed on a thread of their own once the write-back replaced them.
constexpr std::size_t replaced_snapshot_closed_apart_from_bytes = 8 * 1024 * 1024;

// Closes the snapshot file the write-back has replaced. Held open until then, the replaced file
// is freed at this close rather than inside the write-back's rename; for a large file that is
// tens of milliseconds of the kernel dropping its cached pages, which the open need not wait
// for, so such a file is closed on a short-lived thread of its own.
void close_replaced_snapshot(OwnedFd file, std::size_t size)
{
    // A first open has no file to close. A small file is closed here as the parameter goes out of
    // scope.
    if (file.get() < 0 || size < replaced_snapshot_closed_apart_from_bytes)
        return;
    // Ownership leaves OwnedFd before the thread starts, so the descriptor is closed exactly once:
    // by the thread, or by the handler if no thread could be created.
    int const descriptor = file.release();
    try {
        std::thread([descriptor] { ::close(descriptor); }).detach();
    } catch (std::system_error const&) {
        ::close(descriptor);
    }
}

}

std::string journal_failure_text(std::string_view write_error)
{
    return fmt::format("acp_journal_failed: {}; restart the node after restoring storage", write_error);
}

// Compares the written paths without touching the disk. Empty and "." components are ignored, so
// "/a/./b/" equals "/a/b"; ".." is not resolved and symlinks are not followed, so two spellings
// through them count as different.
bool journal_paths_equal(std::filesystem::path const& a, std::filesystem::path const& b)
{
    auto const significant = [](std::filesystem::path const& path) {
        std::vector<std::string> parts;
        for (auto const& part : path) {
            auto const& text = part.native();
            if (text.empty() || text == ".")
                continue;
            parts.push_back(text);
        }
        return parts;
    };
    return significant(a) == significant(b);
}

namespace {

std::uint64_t count_retained_event_bytes(JournalState const& state)
{
    std::uint64_t total = 0;
    for (auto const& entry : state.entries)
        total += entry->replay.retained_bytes;
    return total;
}

}

// Takes ownership of the `folder` descriptor, which the destructor closes. The event byte count is
// computed from state_, not from the moved-from parameter, so state_ has to be declared before it
// in the class.
TurnJournal::TurnJournal(int folder, std::filesystem::path state_path, common::files::LockFile lock_file,
    JournalState state, JournalOptions options)
    : folder_(folder)
    , state_path_(std::move(state_path))
    , lock_file_(std::move(lock_file))
    , options_(std::move(options))
    , state_(std::move(state))
    , retained_event_bytes_(count_retained_event_bytes(state_))
{
}

TurnJournal::~TurnJournal()
{
    if (folder_ >= 0)
        ::close(folder_);
}

JournalState TurnJournal::snapshot() const
{
    std::lock_guard lock(mutex_);
    JournalState copy = copy_journal_state(state_);
    copy.failure = state_.failure;
    return copy;
}

std::uint64_t TurnJournal::now_ms() const
{
    auto const now = options_.clock->now_unix_ms();
    // A clock before 1970 reads as 0; a plain cast would turn it into a huge time and make
    // everything look long past.
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Does not lock; the caller must hold mutex_. An unchanged copy returns without writing, which
// spares the disk flush.
std::expected<void, std::string> TurnJournal::commit_locked(JournalState copy)
{
    if (journal_states_eq(copy, state_))
        return {};
    auto written = write_journal_snapshot(
        folder_, state_path_, copy, options_.limits.max_snapshot_bytes, options_.write_faults.get());
    // On failure the records in memory stay as they were and only the failure text is set.
    if (!written) {
        state_.failure = journal_failure_text(written.error());
        return std::unexpected(*state_.failure);
    }
    // Disk first, memory second: nobody can see a record in state_ whose snapshot write has not
    // succeeded. The byte count is derived from the entries, so it is refreshed with them.
    state_ = std::move(copy);
    retained_event_bytes_ = count_retained_event_bytes(state_);
    return {};
}

std::uint64_t TurnJournal::retained_event_bytes() const
{
    std::lock_guard lock(mutex_);
    return retained_event_bytes_;
}

JournalRegistry::JournalRegistry(JournalOptions options)
    : options_(std::move(options))
{
}

std::size_t JournalRegistry::size() const
{
    std::lock_guard lock(mutex_);
    return journals_.size();
}

std::expected<std::shared_ptr<TurnJournal>, std::string> JournalRegistry::open(std::filesystem::path const& folder)
{
    // Held through open_new with all its disk work, so two callers cannot open the same folder at
    // once and meet each other's file lock.
    std::lock_guard lock(mutex_);
    for (auto const& [path, journal] : journals_) {
        if (journal_paths_equal(path, folder))
            return journal;
    }
    // Journals whose folder is gone give up their slot before the profile limit is tested. Holders
    // of the shared pointer keep theirs alive.
    std::erase_if(journals_, [](auto const& pair) {
        struct stat status { };
        return ::lstat(pair.first.c_str(), &status) != 0;
    });
    if (journals_.size() >= options_.limits.max_profiles)
        return std::unexpected(std::string("acp_record_capacity: too many profiles"));
    auto journal = open_new(folder);
    if (!journal)
        return journal;
    // Added only after a successful open, so a failed one takes no slot and can be tried again.
    journals_.emplace_back(folder, *journal);
    return journal;
}

std::expected<std::shared_ptr<TurnJournal>, std::string> JournalRegistry::open_new(std::filesystem::path const& folder)
{
    auto const& limits = options_.limits;
    auto created = create_folder_durably(folder, options_.folder_sync_fails);
    if (!created)
        return std::unexpected(fmt::format("acp_journal_open: {}", system_error_text(created.error())));
    bool const is_created = *created;
    struct stat status { };
    // lstat looks at the name itself, so a symlink to a folder is refused here. The open below
    // repeats the test with O_NOFOLLOW, as the path may change between the two calls.
    if (::lstat(folder.c_str(), &status) != 0)
        return std::unexpected(system_error_text(errno));
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(std::string("acp_journal_open: the journal root must be a directory, not a symlink"));
    // A folder this open made is private to the user; one that existed keeps its mode.
    if (is_created)
        ::chmod(folder.c_str(), 0700);
    OwnedFd bound(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (bound.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return std::unexpected(
                std::string("acp_journal_open: the journal root must be a directory, not a symlink"));
        return std::unexpected(system_error_text(errno));
    }

    // The lock comes before the snapshot is read, so no other holder of it can be writing during
    // the load. It then moves into the TurnJournal and is kept with it.
    auto outcome = common::files::acquire_file_lock(folder / lock_file_name, options_.lock);
    if (auto* failed = std::get_if<common::files::FileLockOutcome::OpenFailed>(&outcome.result))
        return std::unexpected(fmt::format("acp_journal_lock: {}", system_error_text(failed->error)));
    if (auto* busy = std::get_if<common::files::FileLockOutcome::NotLocked>(&outcome.result)) {
        return std::unexpected(fmt::format(
            "acp_journal_busy: another node owns this profile, or locking is unavailable: {}", busy->display_text()));
    }
    auto lock_file = std::move(std::get<common::files::FileLockOutcome::Locked>(outcome.result).file);

    auto read = read_snapshot(bound.get(), limits);
    if (!read)
        return std::unexpected(std::move(read).error());
    OwnedFd replaced;
    std::size_t replaced_size = 0;
    JournalState state;
    if (!*read) {
        auto size = lock_file.size();
        if (!size)
            return std::unexpected(system_error_text(size.error()));
        // An empty lock file without a snapshot is a new profile. A crash after the first snapshot
        // but before the marker leaves state.json with an empty lock file, and that opens normally
        // through the other branch.
        if (*size > 0)
            return std::unexpected(std::string("acp_journal_corrupt: initialized profile is missing its snapshot"));
    } else {
        // The records keep their parts of the text read, which the write-back below then writes.
        replaced = std::move((*read)->file);
        // The size must be read before the bytes are moved out on the next line.
        replaced_size = (*read)->bytes.size();
        auto decoded = deserialize_journal_state(std::make_shared<std::string const>(std::move((*read)->bytes)));
        if (!decoded)
            return std::unexpected(fmt::format("acp_journal_corrupt: {}", decoded.error()));
        auto checked = check_loaded_state(std::move(*decoded), limits);
        if (!checked)
            return std::unexpected(std::move(checked).error());
        state = std::move(*checked);
    }
    auto const now = options_.clock->now_unix_ms();
    // Runs before the write-back, so turns ended as uncertain are on disk before anyone receives
    // the journal.
    recover_after_restart(state, limits, now < 0 ? 0 : static_cast<std::uint64_t>(now));

    auto const state_path = folder / state_file_name;
    if (auto written = write_journal_snapshot(
            bound.get(), state_path, state, limits.max_snapshot_bytes, options_.write_faults.get());
        !written)
        return std::unexpected(std::move(written).error());
    close_replaced_snapshot(std::move(replaced), replaced_size);
    // Must follow the snapshot write. Marked earlier, a crash in between would make the next open
    // report a lost snapshot for a profile that never had one.
    if (auto marked = lock_file.write_at(0, journal_marker); !marked)
        return std::unexpected(fmt::format("acp_journal_initialize: {}", system_error_text(marked.error())));
    if (auto synced = lock_file.sync(); !synced)
        return std::unexpected(fmt::format("acp_journal_initialize: {}", system_error_text(synced.error())));

    // The folder descriptor passes from OwnedFd to the journal only here, so each earlier return
    // closes it by itself.
    return std::shared_ptr<TurnJournal>(
        new TurnJournal(bound.release(), state_path, std::move(lock_file), std::move(state), options_));
}

std::expected<std::shared_ptr<TurnJournal>, std::string> open_turn_journal(
    JournalRegistry& registry, std::filesystem::path const& folder)
{
    return registry.open(folder);
}

}
