/*
 * Keeps the upload queue in memory behind a poisoning mutex and mirrors it to the manifest file
 * with atomic writes. init_upload_queue has to run first: it loads the file or moves an unusable
 * one aside, installs the path and the manifest, then starts a purge of old uploads. Until then
 * enqueue and purge answer with not_initialised. Both change the manifest and save it under one
 * guard, so saves reach the file in the order of the changes.
 */
#include "desktop/upload/upload_queue.h"

#include "common/error/system_error_text.h"
#include "common/files/atomic_write.h"
#include "common/files/data_folders.h"
#include "common/files/path_text.h"
#include "common/json/json_writer.h"
#include "common/logging/logging.h"
#include "common/try.h"
#include "desktop/upload/upload_json.h"
#include "platform/shell/shell.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

namespace zarn::desktop {

namespace json = common::json;

namespace {

auto& queue_log()
{
    return common::logging::logger("zarn_desktop_lib::upload_queue");
}
// Takes the failures init_upload_queue reports itself; trouble with reading or moving the manifest
// goes to queue_log.
auto& app_log()
{
    return common::logging::logger("zarn_desktop_lib");
}

constexpr std::string_view not_initialised = "upload_queue not initialised";
constexpr UnixMillis millis_per_day = 86'400'000;

// ---- Saving ----

// What the shared atomic writer reports, told apart by the step it stopped at.
std::string save_error_text(
    std::filesystem::path const& target, common::files::AtomicWriteStep step, std::string_view error)
{
    using common::files::AtomicWriteStep;
    // The writer's texts are "write {target}: {cause}" and "remove {temporary}: {cause}"; the
    // manifest's texts carry the cause alone.
    std::string_view cause = error;
    // The prefixes must match the atomic writer's wording exactly; an error that matches neither
    // is kept whole. With the step Write, "write /d/upload_queue.json: disk full" is cut to "disk
    // full" and comes out as "write manifest: disk full".
    for (std::string const& prefix : { fmt::format("write {}: ", common::files::path_text(target)),
             fmt::format(
                 "remove {}: ", common::files::path_text(common::files::atomic_write_temporary_path(target))) }) {
        if (cause.starts_with(prefix)) {
            cause.remove_prefix(prefix.size());
            break;
        }
    }
    switch (step) {
    case AtomicWriteStep::Sync:
    case AtomicWriteStep::SyncFolder:
        return fmt::format("sync manifest: {}", cause);
    case AtomicWriteStep::Rename:
        return fmt::format("commit manifest: {}", cause);
    case AtomicWriteStep::RemoveStale:
    case AtomicWriteStep::Create:
    case AtomicWriteStep::Write:
        break;
    }
    return fmt::format("write manifest: {}", cause);
}

// ---- Start-up ----

// Moves the manifest aside as "upload_queue.corrupt-{ms}" in its folder.
std::expected<void, std::string> move_aside(std::filesystem::path const& manifest, UnixMillis now)
{
    std::filesystem::path aside = manifest;
    // Only the last extension is replaced, so at time 1700000000000 upload_queue.json becomes
    // upload_queue.corrupt-1700000000000. The time keeps copies set aside at different moments
    // apart.
    aside.replace_extension(fmt::format("corrupt-{}", now));
    std::error_code error;
    std::filesystem::rename(manifest, aside, error);
    if (error)
        return std::unexpected(common::system_error_text(error.value()));
    return {};
}

// A fresh manifest in place of one that cannot be used, once the old file is out of the way; nullopt
// when it cannot be moved, since the next save would then overwrite the only copy.
std::optional<Manifest> fresh_after_moving_aside(UploadQueue const& queue, std::filesystem::path const& path)
{
    if (auto moved = move_aside(path, desktop_unix_time_ms_now(queue.clock())); !moved) {
        ZARN_LOG_ERROR(
            queue_log(), "upload_queue: cannot move the manifest aside ({}); leaving it untouched", moved.error());
        return std::nullopt;
    }
    return Manifest {};
}

// The manifest to start with, or nullopt when the file must stay untouched and the queue
// uninstalled.
std::optional<Manifest> startup_manifest(UploadQueue const& queue, std::filesystem::path const& path)
{
    auto file = upload_json::read_whole_file(path);
    if (!file) {
        // Kept the same way as one that does not parse: an empty queue must never be saved over it.
        ZARN_LOG_WARN(queue_log(), "upload_queue: manifest read failed ({}); starting fresh", file.error());
        return fresh_after_moving_aside(queue, path);
    }
    // No file is the normal first start, so nothing is moved and nothing logged. An empty file is
    // a different case: it fails to parse and is moved aside.
    if (!*file)
        return Manifest {};
    auto loaded = load_upload_manifest(**file);
    if (loaded)
        return std::move(*loaded);
    ZARN_LOG_WARN(queue_log(), "upload_queue: manifest parse failed ({}); starting fresh", loaded.error());
    return fresh_after_moving_aside(queue, path);
}

}

// ---- The lock ----

UploadQueue::UploadQueue(std::shared_ptr<const common::Clock> clock, std::shared_ptr<const UploadJournal> journal)
    : clock_(std::move(clock))
    , journal_(std::move(journal))
{
}

UploadQueue::~UploadQueue() = default;

void UploadQueue::install_manifest_path(std::filesystem::path path)
{
    manifest_path_.install_silently(std::move(path));
}

// The first install wins: a manifest passed in later is dropped, so one already in use cannot be
// swapped out.
void UploadQueue::install_manifest(Manifest manifest)
{
    locked_.install_silently(std::make_unique<common::PoisoningMutex<Manifest>>(std::move(manifest)));
}

// Waits for the mutex; nullopt means that no manifest is installed. A poisoned lock still yields a
// guard, and the caller decides: lock_upload_queue refuses it, upload_queue_has_entry reads on.
std::optional<UploadQueueGuard> UploadQueue::lock()
{
    auto* locked = locked_.get();
    if (locked == nullptr)
        return std::nullopt;
    return UploadQueueGuard((*locked)->lock());
}

std::expected<UploadQueueGuard, std::string> lock_upload_queue(UploadQueue& queue)
{
    auto guard = queue.lock();
    if (!guard)
        return std::unexpected(std::string(not_initialised));
    if (guard->poisoned())
        return std::unexpected(std::string(common::poisoned_lock_error));
    return std::move(*guard);
}

// ---- Operations ----

std::expected<void, std::string> save_upload_manifest(
    UploadQueue const& queue, Manifest const& manifest, common::files::AtomicWriteFaults const* faults)
{
    // Takes no lock itself. The caller must hold the guard for the manifest it passes, as
    // enqueue_upload and purge_upload_queue do.
    std::filesystem::path const* path = queue.manifest_path();
    if (path == nullptr)
        return std::unexpected(std::string(not_initialised));
    std::string const bytes = encode_upload_manifest(manifest);

    // The atomic writer reports every step as "write {target}: …"; watching which step it reached
    // tells a failed flush or rename apart from a failed write.
    using common::files::AtomicWriteStep;
    // This start value covers a failure before the writer reports any step, which then reads as
    // "write manifest".
    AtomicWriteStep reached = AtomicWriteStep::RemoveStale;
    common::files::AtomicWriteFaults observer;
    if (faults != nullptr)
        observer.max_bytes_per_write = faults->max_bytes_per_write;
    // Returning 0 lets the step go ahead, so without faults the observer merely records. If the
    // rename fails, the last step seen is Rename and the text becomes "commit manifest: ...".
    observer.fail_with = [&reached, faults](AtomicWriteStep step) {
        reached = step;
        return faults != nullptr && faults->fail_with ? faults->fail_with(step) : 0;
    };
    auto written = common::files::write_file_atomically(*path, bytes, &observer);
    if (!written)
        return std::unexpected(save_error_text(*path, reached, written.error()));
    return {};
}

std::expected<void, std::string> save_upload_manifest(UploadQueue const& queue, Manifest const& manifest)
{
    return save_upload_manifest(queue, manifest, nullptr);
}

void init_upload_queue(UploadQueue& queue, common::files::DataFolders const& folders,
    std::function<void(std::function<void()>)> const& run_purge)
{
    auto folder = folders.local();
    if (!folder) {
        ZARN_LOG_ERROR(app_log(), "upload queue init failed: {}", fmt::format("create data dir: {}", folder.error()));
        return;
    }
    std::filesystem::path const path = *folder / upload_manifest_file_name;
    std::optional<Manifest> manifest = startup_manifest(queue, path);
    // With nothing installed, later enqueues fail with not_initialised instead of saving over the
    // file that could not be moved.
    if (!manifest)
        return;
    // The path goes in before the manifest, because lock() succeeds once the manifest is there and
    // a save from another thread would then need the path.
    queue.install_manifest_path(path);
    queue.install_manifest(std::move(*manifest));
    // The queue is captured by reference, so it must outlive the purge when run_purge defers it to
    // another thread.
    auto purge = [&queue] {
        if (auto purged = purge_upload_queue(queue, startup_purge_days); !purged)
            ZARN_LOG_WARN(app_log(), "upload queue purge failed: {}", purged.error());
    };
    if (run_purge)
        run_purge(purge);
    else
        purge();
}

std::expected<void, std::string> enqueue_upload(UploadQueue& queue, UploadEntry entry)
{
    auto guard = TRY(lock_upload_queue(queue));
    Manifest& manifest = guard.manifest();
    // Must come before the moves below, which empty the entry. Being under the guard, it also
    // keeps the journal lines in the order of the enqueues.
    append_upload_journal(queue.journal(), journal_event_for_entry(queue.clock(), JournalEventKind::Enqueued, entry));
    // An entry with a known id is replaced in place: with a, b, c queued, enqueuing b again leaves
    // it second.
    auto same = std::find_if(manifest.entries.begin(), manifest.entries.end(),
        [&entry](UploadEntry const& existing) { return existing.id == entry.id; });
    if (same != manifest.entries.end())
        *same = std::move(entry);
    else
        manifest.entries.push_back(std::move(entry));
    // A failed save does not undo the change in memory, so the next successful save writes this
    // entry too.
    return save_upload_manifest(queue, manifest);
}

bool upload_queue_has_entry(UploadQueue& queue, std::string_view id)
{
    auto guard = queue.lock();
    if (!guard)
        return false;
    // Read also when poisoned: a false "free" would let an enqueue replace a pending entry.
    auto const& entries = guard->manifest().entries;
    return std::any_of(entries.begin(), entries.end(), [id](UploadEntry const& entry) { return entry.id == id; });
}

std::expected<std::vector<std::string>, std::string> purge_upload_queue(UploadQueue& queue, std::uint64_t days)
{
    // Wide arithmetic: days × one day may exceed 64 bits; a cutoff before 1970 is 0.
    unsigned __int128 const now = desktop_unix_time_ms_now(queue.clock());
    // With 30 days and now at 1700000000000, the span is 2592000000 and the cutoff 1697408000000.
    // A cutoff of 0 expires nothing.
    unsigned __int128 const span = static_cast<unsigned __int128>(days) * millis_per_day;
    unsigned __int128 const cutoff = span > now ? 0 : now - span;

    auto guard = TRY(lock_upload_queue(queue));
    Manifest& manifest = guard.manifest();
    std::vector<std::string> removed;
    std::vector<UploadEntry> kept;
    kept.reserve(manifest.entries.size());
    for (UploadEntry& entry : manifest.entries) {
        // Pending entries stay whatever their age, as do uploaded ones without an upload time or
        // exactly at the cutoff.
        bool const expired = entry.status == UploadStatus::Uploaded && entry.uploaded_at_ms
            && static_cast<unsigned __int128>(*entry.uploaded_at_ms) < cutoff;
        if (!expired) {
            // Entries are moved out of the manifest here, so the loop must not return early: the
            // list is whole again only after the assignment below.
            kept.push_back(std::move(entry));
            continue;
        }
        // A recording that is already gone or cannot be deleted does not keep its entry. If the
        // save below fails, a later purge after a restart can meet the same entry again, and
        // removing a missing file is no error.
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(entry.wav_path), ignored);
        removed.push_back(std::move(entry.id));
    }
    manifest.entries = std::move(kept);
    // Runs even when nothing expired, so a purge that gets the lock always attempts a save.
    TRY(save_upload_manifest(queue, manifest));
    return removed;
}

void emit_upload_queue_changed(platform::shell::Shell& shell)
{
    (void)shell.emit(upload_queue_changed_event, json::Value(nullptr));
}

// Sends the same event and null payload as the overload above, so change both together. An empty
// emitter is allowed and sends nothing.
void emit_upload_queue_changed(AppEventEmitter const& emit)
{
    if (emit)
        (void)emit(upload_queue_changed_event, json::Value(nullptr));
}

}
