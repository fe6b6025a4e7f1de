// The web interface's upload-queue commands, plugged into the dispatcher: list all or the pending
// entries, report an upload's outcome, reset, title, remove and purge entries, and read the upload
// journal.
//
// All but upload_journal_list are synchronous and run on the UI thread; each change, its journal
// line and the manifest save happen in one holding of the queue lock. upload_journal_list reads the
// file on the blocking pool.
#pragma once

#include "desktop/brand/picked_paths.h"
#include "desktop/dispatcher/command_bodies.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_queue.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zarn::desktop {

struct UploadQueueCommandServices {
    // The queue; upload_journal_list reads the queue's journal.
    std::shared_ptr<UploadQueue> queue;
    // upload_queue_list_pending registers each pending WAV file here, so that the guarded upload
    // command accepts it.
    std::shared_ptr<PickedPaths> picked_paths;
    // Sends "upload-queue:changed" after a reset (the shell's emit()).
    AppEventEmitter emit;
};

// Registers the nine commands. Fails when a body cannot be registered or a service is missing.
std::expected<void, std::string> register_upload_queue_commands(
    CommandBodies& bodies, std::shared_ptr<const UploadQueueCommandServices> services);

// The synchronous bodies, callable without the dispatcher.
common::json::Value upload_queue_list(UploadQueue& queue);
common::json::Value upload_queue_list_pending(UploadQueue& queue, PickedPaths& picked);
CommandResult upload_queue_annotate_title(UploadQueue& queue, std::string const& id, std::string const& title);
CommandResult upload_queue_mark_uploaded(UploadQueue& queue, std::string const& id, std::string const& capture_id);
CommandResult upload_queue_record_attempt(UploadQueue& queue, std::string const& id, std::string const& error);
CommandResult upload_queue_reset_attempts(UploadQueue& queue, AppEventEmitter const& emit, std::string const& id);
CommandResult upload_queue_remove(UploadQueue& queue, std::string const& id);
CommandResult upload_queue_purge(UploadQueue& queue, std::optional<std::uint64_t> retention_days);

}
