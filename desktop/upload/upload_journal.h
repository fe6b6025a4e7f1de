// The upload journal: the append-only history of the upload queue, one compact JSON object and a
// line feed per event in `upload_journal.jsonl` of the local data folder. Queue operations append
// to it while they hold the queue lock; `upload_journal_list` reads it back, newest first. Nothing
// ever shortens or rewrites the file.
//
// UploadJournal holds the journal path, installed once at start-up by init_upload_journal (a second
// install is dropped silently). Without a path, appends do nothing and listing fails with
// "upload journal not initialised". Start-up creates one UploadJournal and passes it down; tests
// create their own.
//
// Threads: any. Each append is one write(2) on a descriptor opened with O_APPEND, under the file's
// flock, so lines from concurrent appenders (also of other processes) never interleave; an append
// that finds the file ending in a torn line (a crash or a full disk stopped the one before) ends
// that line first. Listing reads without a lock and skips a line that is still being written.
#pragma once

#include "common/json/json_fwd.h"
#include "common/state/install_once.h"
#include "desktop/upload/upload_entry.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::common::files {
class DataFolders;
}

namespace zarn::desktop {

enum class JournalEventKind {
    Enqueued,
    AttemptFailed,
    Uploaded,
    ManualRetry,
    Removed,
};

// "enqueued", "attempt_failed", "uploaded", "manual_retry", "removed".
std::string_view journal_event_kind_name(JournalEventKind kind);

struct JournalEvent {
    UnixMillis ts_ms = 0;
    std::string id;
    JournalEventKind event = JournalEventKind::Enqueued;
    // "attempt_failed" only: the attempt count after this attempt, and the reported error.
    std::optional<std::uint32_t> attempt;
    std::optional<std::string> error;
    // "uploaded" only: the cloud's identifier of the upload.
    std::optional<std::string> capture_id;
    // The entry's explicit title, else its detected title.
    std::optional<std::string> title;
    std::optional<std::uint64_t> bytes;
    std::optional<double> duration_secs;

    friend bool operator==(JournalEvent const&, JournalEvent const&) = default;
};

class UploadJournal {
public:
    UploadJournal() = default;
    UploadJournal(UploadJournal const&) = delete;
    UploadJournal& operator=(UploadJournal const&) = delete;

    // Installs the journal file's path; a second install is dropped without a message.
    void install_path(std::filesystem::path journal_path) { path_.install_silently(std::move(journal_path)); }

    // The installed path, or nullptr.
    std::filesystem::path const* path() const { return path_.get(); }

private:
    common::InstallOnce<std::filesystem::path> path_;
};

// Start-up: installs `upload_journal.jsonl` in the local data folder (created when missing); the
// file itself is created by the first append. A folder that cannot be created is logged as the
// error "upload journal init failed: {}" and nothing is installed.
void init_upload_journal(UploadJournal& journal, common::files::DataFolders const& folders);

// The event of `kind` for `entry` as it is now: "ts_ms" now, the entry's id, title, bytes and
// duration; "attempt", "error" and "capture_id" absent (the caller fills them in).
JournalEvent journal_event_for_entry(common::Clock const& clock, JournalEventKind kind, UploadEntry const& entry);

// Appends one line. Without an installed path it does nothing; a failure is logged as the warning
// "upload journal append failed: {}" ("open journal: {}", "write journal: {}") and never reaches the
// caller.
void append_upload_journal(UploadJournal const& journal, JournalEvent const& event);

// The JSON form of one event (all nine members, absent ones as null), as the list command replies.
common::json::Value journal_event_json(JournalEvent const& event);

// The compact JSON object of one event (all nine members, absent ones as null), without line feed.
void serialize_journal_event(std::string& out, JournalEvent const& event);
std::string serialize_journal_event(JournalEvent const& event);

// Reads one line as an event (surrounding white space allowed, unknown members skipped).
std::expected<JournalEvent, std::string> parse_journal_event(std::string_view line);

// The last `limit` (default 100) readable events of the file, newest first. A missing file gives an
// empty list; "upload journal not initialised" without a path; "read journal: {}" when the file
// cannot be read or is not UTF-8. Blocking: run it on the blocking pool.
std::expected<std::vector<JournalEvent>, std::string> upload_journal_list_task(
    UploadJournal const& journal, std::optional<std::size_t> limit);

}
