// The upload queue: the durable list of finished recordings that the web interface uploads, kept in
// `upload_queue.json` of the local data folder. Loaded once at start-up, held whole in memory behind
// one lock and rewritten whole (atomically, flushed to disk) after every change, inside the same
// holding of the lock as the change and its journal line.
//
// UploadQueue holds the process-wide state: the manifest path and the manifest behind a poisoning
// lock, each installed once by init_upload_queue (a second install is dropped silently). Until then
// every operation fails with "upload_queue not initialised". A holder that leaves the lock by an
// exception poisons it: the changing operations then fail with
// "poisoned lock: another task failed inside" (the list commands answer an empty list).
// Start-up creates one UploadQueue and passes it down; tests create their own.
//
// The recording stop adds its recording like this (on a blocking-pool thread):
//
//     auto entry = new_upload_entry(id, wav_path, started_at_ms, duration, bytes, platform, title, explicit_title);
//     if (auto added = enqueue_upload(queue, std::move(entry)); !added)
//         ZARN_LOG_ERROR(log, "upload_queue enqueue failed: {}", added.error());
//     shell.post([&shell] { emit_upload_queue_changed(shell); });
//
// Threads: any thread may call the operations; they block on the lock and on the disk, so the UI
// thread only runs the short synchronous commands.
#pragma once

#include "common/json/json_fwd.h"
#include "common/state/install_once.h"
#include "common/state/poisoning_mutex.h"
#include "desktop/upload/upload_entry.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_manifest.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::common::files {
class DataFolders;
struct AtomicWriteFaults;
}

namespace zarn::platform::shell {
class Shell;
}

namespace zarn::desktop {

// The start-up purge's retention.
inline constexpr std::uint64_t startup_purge_days = 7;

class UploadQueue;

// The manifest under the queue lock. Leaving the scope by an exception poisons the lock.
class UploadQueueGuard {
public:
    // Whether an earlier holder left the lock by an exception.
    bool poisoned() const { return guard_.is_poisoned(); }
    Manifest& manifest() const { return *guard_; }

private:
    friend class UploadQueue;
    explicit UploadQueueGuard(common::PoisoningMutex<Manifest>::Guard guard)
        : guard_(std::move(guard))
    {
    }

    common::PoisoningMutex<Manifest>::Guard guard_;
};

class UploadQueue {
public:
    // The clock stamps entries and journal lines; the journal receives the queue's events.
    UploadQueue(std::shared_ptr<const common::Clock> clock, std::shared_ptr<const UploadJournal> journal);
    ~UploadQueue();
    UploadQueue(UploadQueue const&) = delete;
    UploadQueue& operator=(UploadQueue const&) = delete;

    // Install once each; a second install keeps the first value without a message.
    void install_manifest_path(std::filesystem::path path);
    void install_manifest(Manifest manifest);

    // Whether the manifest (the queue) is installed.
    bool is_installed() const { return locked_.is_installed(); }
    // The installed manifest path, or nullptr.
    std::filesystem::path const* manifest_path() const { return manifest_path_.get(); }

    common::Clock const& clock() const { return *clock_; }
    UploadJournal const& journal() const { return *journal_; }

    // Takes the lock; nullopt when the queue is not installed. The guard says whether it is poisoned.
    std::optional<UploadQueueGuard> lock();

private:
    std::shared_ptr<const common::Clock> clock_;
    std::shared_ptr<const UploadJournal> journal_;
    common::InstallOnce<std::filesystem::path> manifest_path_;
    common::InstallOnce<std::unique_ptr<common::PoisoningMutex<Manifest>>> locked_;
};

// The queue lock for an operation that refuses an unusable queue: "upload_queue not initialised"
// or "poisoned lock: another task failed inside".
std::expected<UploadQueueGuard, std::string> lock_upload_queue(UploadQueue& queue);

// Start-up: resolves and creates the local data folder, loads the manifest (missing: a fresh one;
// unparsable or unreadable: moved aside as "upload_queue.corrupt-{ms}", then a fresh one), installs
// the path and the queue and purges uploaded entries older than 7 days. Failures are logged. A
// manifest that exists but can be neither read nor moved aside leaves the queue uninstalled, so
// that nothing overwrites it.
//
// The purge saves the manifest (a write and two fsyncs): `run_purge`, when given, runs it
// elsewhere (the program's start hands it to the blocking pool, so that the UI thread is not held
// up); otherwise it runs before this returns.
void init_upload_queue(UploadQueue& queue, common::files::DataFolders const& folders,
    std::function<void(std::function<void()>)> const& run_purge = {});

// Adds the entry (or replaces the one with its id in place), appends the journal event "enqueued"
// and saves. A failed save is the error; the change stays in memory.
std::expected<void, std::string> enqueue_upload(UploadQueue& queue, UploadEntry entry);

// Whether an entry with this id is in the queue (read also when the lock is poisoned). False when
// the queue is not installed.
bool upload_queue_has_entry(UploadQueue& queue, std::string_view id);

// Replaces `upload_queue.json` with `manifest`; called with the lock held. Errors:
// "upload_queue not initialised", "write manifest: {}", "sync manifest: {}", "commit manifest: {}".
std::expected<void, std::string> save_upload_manifest(UploadQueue const& queue, Manifest const& manifest);
// The same with the atomic writer's fault seam, for tests.
std::expected<void, std::string> save_upload_manifest(
    UploadQueue const& queue, Manifest const& manifest, common::files::AtomicWriteFaults const* faults);

// Removes the uploaded entries whose upload time lies more than `days` days before now, deleting
// their WAV files, and saves (also when nothing was removed). Result: the removed ids in queue order.
std::expected<std::vector<std::string>, std::string> purge_upload_queue(UploadQueue& queue, std::uint64_t days);

// Sends one application event to the web interface; the shell's emit() fits.
using AppEventEmitter
    = std::function<std::expected<void, std::string>(std::string_view event, common::json::Value const& payload)>;

inline constexpr std::string_view upload_queue_changed_event = "upload-queue:changed";

// Emits "upload-queue:changed" with the payload null; a failure is ignored. Call it on the UI thread
// (post it there from other threads).
void emit_upload_queue_changed(platform::shell::Shell& shell);
void emit_upload_queue_changed(AppEventEmitter const& emit);

}
