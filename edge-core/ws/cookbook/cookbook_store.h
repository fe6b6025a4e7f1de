// The kit store: `<roaming data folder>/cookbooks`, one folder per cloud identity (the SHA-256 of
// its compact identity text) and below it one folder per execution, named by the cloud's
// execution id. An execution reports only through its `receipt.json`: the edge writes it while it
// admits and prepares the execution, the supervisor script writes it from then on (also after the
// program has exited), and the request handler reads it to answer "status", "cancel" and repeated
// "start" requests.
//
// Layout of the store:
//   admission.lock     serialises the check-and-create of execution folders (OFD lock)
//   installer.lock     held by the running supervisor (one kit at a time per store)
//   active.json        the supervisor's record of its kit's process group
//   <identity>/<execution id>/
//       receipt.json, kit-request.json, archive.zip, package/, runner.py, diagnostics.log,
//       cancel, admitted
// Folders are created 0700 and files 0600.
//
// Every operation returns its result or one short error code of the kit installer
// ("storage_unavailable", "admission_busy", "unknown_execution", "receipt_unavailable"), which
// replies carry as they are. They block (file system calls, the lock's polling, the write
// retries): run them on the blocking pool. Pure functions otherwise; any thread.
#pragma once

#include "common/files/file_lock.h"
#include "common/json/json_fwd.h"
#include "common/time/clock.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::edge::cookbook {

// Every limit and timing of the kit installer, with the values the cloud's contract fixes.
struct CookbookLimits {
    // A "preparing" or "running" receipt not rewritten for longer reads as "uncertain".
    std::chrono::seconds staleness_limit { 90 };
    std::chrono::milliseconds admission_lock_wait { 500 };
    std::chrono::milliseconds admission_lock_poll { 20 };
    int json_write_tries = 100;
    std::chrono::milliseconds json_write_pause { 20 };
    std::uint64_t receipt_max_bytes = 4 * 1024 * 1024;
    // The request as compact JSON.
    std::size_t request_max_bytes = 256 * 1024;
    // The whole archive download, from connecting to its last byte.
    std::chrono::seconds download_timeout { 45 };
    std::uint64_t archive_max_bytes = 20 * 1024 * 1024;
    std::chrono::seconds extraction_deadline { 20 };
    // The user's Python 3.10 or newer, looked up on PATH unless it is a path.
    std::string python_program = "python3";
};

inline constexpr std::string_view code_storage_unavailable = "storage_unavailable";
inline constexpr std::string_view code_admission_busy = "admission_busy";
inline constexpr std::string_view code_unknown_execution = "unknown_execution";
inline constexpr std::string_view code_receipt_unavailable = "receipt_unavailable";

// Whole seconds since 1970 by `clock`; 0 for a clock before 1970.
std::uint64_t unix_now_secs(common::Clock const& clock);

// Creates the folder and its missing parents (mode 0700); succeeds only when the path itself is
// then a folder and not a symbolic link. Else "storage_unavailable".
std::expected<void, std::string> cookbook_ensure_dir(std::filesystem::path const& path);

// Takes `<store>/admission.lock`, polling as the limits say. "admission_busy" when the lock stayed
// taken or the lock call failed, "storage_unavailable" when the file cannot be opened.
std::expected<common::files::LockFile, std::string> cookbook_admission_lock(
    std::filesystem::path const& store, CookbookLimits const& limits);

// Whether the path has metadata (following links).
bool path_exists(std::filesystem::path const& path);

// Reads `<execution>/receipt.json`: "unknown_execution" when it is missing (or the folder is),
// "receipt_unavailable" when it is a folder, a link, larger than the limit, unreadable or not
// JSON. A "preparing" or "running" receipt older than the staleness limit comes back as
// "uncertain" with "error": "process_interrupted" (the file is not changed).
std::expected<common::json::Value, std::string> read_cookbook_receipt(
    std::filesystem::path const& execution, CookbookLimits const& limits, common::Clock const& clock);

// {"protocol":1,"execution_id",…,"state":"preparing","fingerprint","updated_at","steps":[]}.
common::json::Value new_preparing_receipt(
    std::string_view execution_id, std::string_view fingerprint, std::uint64_t now_secs);

// Writes the compact text of `value` by atomic replacement, retrying a failed write as the limits
// say; "storage_unavailable" after the last failure.
std::expected<void, std::string> write_cookbook_json(
    std::filesystem::path const& path, common::json::Value const& value, CookbookLimits const& limits);

// Marks `receipt` "failed" with `code` and writes it to `<execution>/receipt.json`; returns the
// receipt as written, or "storage_unavailable" (the file then keeps its previous content).
std::expected<common::json::Value, std::string> write_failed_receipt(std::filesystem::path const& execution,
    common::json::Value receipt, std::string_view code, std::uint64_t now_secs, CookbookLimits const& limits);

// The SHA-256 (lowercase hex) of the compact text of `start` with the members of every object
// sorted by name, so that equal start parts match whatever order the cloud sent them in. The
// text is "null" for a request without a start part.
std::string cookbook_fingerprint(common::json::Value const& start);

}
