/*
 * Turns the web interface's upload-queue calls into work on the shared UploadQueue and its
 * journal, and the outcomes into JSON or an error text. Edits to a single entry pass through
 * change_entry, which runs a caller's lambda on the entry under the queue lock, while removal and
 * purging take paths of their own. The two listings copy what they need under the lock and build
 * the JSON after releasing it. Registration ties each body to one shared services object, so the
 * queue and the picked paths live as long as a registered body does.
 */
#include "desktop/upload/upload_queue_commands.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/json/json_value.h"
#include "common/logging/logging.h"
#include "common/try.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <system_error>
#include <vector>

namespace zarn::desktop {

namespace json = common::json;

namespace {

auto& commands_log()
{
    return common::logging::logger("zarn_desktop_lib::commands::recording");
}

json::Value entries_json(std::vector<UploadEntry> const& entries)
{
    json::Value list = json::Value::array();
    for (auto const& entry : entries)
        list.push_back(upload_entry_json(entry));
    return list;
}

// What a change did: the journal event to append, when the command records one.
using EntryChange = std::function<std::optional<JournalEvent>(UploadEntry& entry, UnixMillis now)>;

// The shared pattern of the commands that change one entry: lock, change the first entry with the
// id, append the event built from the changed entry, save, all in one holding of the lock. An id
// that is not in the queue changes nothing and is no error; the manifest is saved all the same.
std::expected<void, std::string> change_entry(UploadQueue& queue, std::string const& id, EntryChange const& change)
{
    // Held until the function returns, so no other thread sees the entry changed but not yet
    // saved. An unusable queue ends the command here, before the lambda has run.
    auto guard = TRY(lock_upload_queue(queue));
    Manifest& manifest = guard.manifest();
    auto found = std::find_if(
        manifest.entries.begin(), manifest.entries.end(), [&id](UploadEntry const& entry) { return entry.id == id; });
    if (found != manifest.entries.end()) {
        // The lambda edits the entry first and then builds the event, so the journal line shows
        // the new values. A lambda that returns nullopt still has its edit saved, only without a
        // journal line.
        if (auto event = change(*found, desktop_unix_time_ms_now(queue.clock())))
            append_upload_journal(queue.journal(), *event);
    }
    return save_upload_manifest(queue, manifest);
}

// Success carries no data, so the reply is JSON null; an error text passes through unchanged.
CommandResult null_reply(std::expected<void, std::string> outcome)
{
    if (!outcome)
        return std::unexpected(std::move(outcome).error());
    return json::Value(nullptr);
}

// Both parameters are taken by value: the coroutine outlives the call that starts it, and
// references could dangle once it suspends.
boost::asio::awaitable<CommandResult> journal_list(
    std::shared_ptr<const UploadQueueCommandServices> services, CommandRequest request)
{
    std::optional<std::size_t> limit;
    // An absent "limit" gives a null pointer and leaves the optional empty, which keeps "no limit
    // given" distinct from a limit of 0.
    if (auto const* given = request.args.find<std::uint64_t>("limit"))
        limit = static_cast<std::size_t>(*given);
    // The lambda holds its own share of the services, because the journal it reads on the blocking
    // pool is reached by reference through the queue.
    auto list = [services, limit] { return upload_journal_list_task(services->queue->journal(), limit); };
    auto listed = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(list));
    // Two layers can fail: the outer one when the blocking task itself did not complete, the inner
    // one when the task ran but reported an error of its own. Only after both checks does **listed
    // reach the events.
    if (!listed)
        co_return std::unexpected(
            common::task_failure_text("journal list", common::TaskFailureWording::Failed, listed.error()));
    if (!*listed)
        co_return std::unexpected(std::move(*listed).error());
    json::Value events = json::Value::array();
    for (auto const& event : **listed)
        events.push_back(journal_event_json(event));
    co_return events;
}

}

json::Value upload_queue_list(UploadQueue& queue)
{
    std::vector<UploadEntry> copy;
    {
        auto guard = lock_upload_queue(queue);
        if (!guard)
            return json::Value::array();
        // Copied so that the lock is free again before the JSON is built; a recording being added
        // on another thread need not wait for that.
        copy = guard->manifest().entries;
    }
    return entries_json(copy);
}

json::Value upload_queue_list_pending(UploadQueue& queue, PickedPaths& picked)
{
    std::vector<UploadEntry> pending;
    {
        auto guard = lock_upload_queue(queue);
        if (!guard)
            return json::Value::array();
        for (auto const& entry : guard->manifest().entries) {
            if (entry.status == UploadStatus::Pending)
                pending.push_back(entry);
        }
    }
    // Registered after the queue lock is released: the two locks are never held together.
    for (auto const& entry : pending) {
        // A path that cannot be registered costs only a warning; its entry still appears in the
        // reply.
        if (auto remembered = picked_paths_remember(picked, entry.wav_path); !remembered)
            ZARN_LOG_WARN(commands_log(), "upload queue: cannot register {}: {}", entry.wav_path, remembered.error());
    }
    return entries_json(pending);
}

CommandResult upload_queue_annotate_title(UploadQueue& queue, std::string const& id, std::string const& title)
{
    return null_reply(change_entry(queue, id, [&title](UploadEntry& entry, UnixMillis) -> std::optional<JournalEvent> {
        entry.explicit_title = title;
        // No journal event for a title: the edit shows up in the manifest alone.
        return std::nullopt;
    }));
}

CommandResult upload_queue_mark_uploaded(UploadQueue& queue, std::string const& id, std::string const& capture_id)
{
    return null_reply(change_entry(queue, id, [&](UploadEntry& entry, UnixMillis now) -> std::optional<JournalEvent> {
        entry.status = UploadStatus::Uploaded;
        entry.uploaded_capture_id = capture_id;
        // The purge measures an entry's age from this time, so it has to be set together with the
        // Uploaded status.
        entry.uploaded_at_ms = now;
        entry.last_error.reset();
        JournalEvent event = journal_event_for_entry(queue.clock(), JournalEventKind::Uploaded, entry);
        event.capture_id = capture_id;
        return event;
    }));
}

CommandResult upload_queue_record_attempt(UploadQueue& queue, std::string const& id, std::string const& error)
{
    return null_reply(change_entry(queue, id, [&](UploadEntry& entry, UnixMillis now) -> std::optional<JournalEvent> {
        // Saturates rather than wrapping back to 0 after four billion failures.
        if (entry.attempts != std::numeric_limits<std::uint32_t>::max())
            ++entry.attempts;
        entry.last_error = error;
        entry.last_attempt_at_ms = now;
        JournalEvent event = journal_event_for_entry(queue.clock(), JournalEventKind::AttemptFailed, entry);
        // Read after the increment: an entry with 2 earlier failures is saved with 3, and its
        // journal line says attempt 3.
        event.attempt = entry.attempts;
        event.error = error;
        return event;
    }));
}

// Clears the failure record so the entry looks as if it had never been tried; its status stays as
// it was. The web interface is told only after a successful save, and a failed notification is
// logged without turning the reset into an error. An unknown id also leads to the event, since
// change_entry reports success for it.
CommandResult upload_queue_reset_attempts(UploadQueue& queue, AppEventEmitter const& emit, std::string const& id)
{
    auto reset = change_entry(queue, id, [&](UploadEntry& entry, UnixMillis) -> std::optional<JournalEvent> {
        entry.attempts = 0;
        entry.last_error.reset();
        entry.last_attempt_at_ms.reset();
        return journal_event_for_entry(queue.clock(), JournalEventKind::ManualRetry, entry);
    });
    if (!reset)
        return std::unexpected(std::move(reset).error());
    // The lock is released by now.
    if (emit) {
        if (auto emitted = emit(upload_queue_changed_event, json::Value(nullptr)); !emitted)
            ZARN_LOG_WARN(commands_log(), "upload-queue changed emit failed: {}", emitted.error());
    }
    return json::Value(nullptr);
}

CommandResult upload_queue_remove(UploadQueue& queue, std::string const& id)
{
    auto guard = lock_upload_queue(queue);
    if (!guard)
        return std::unexpected(std::move(guard).error());
    Manifest& manifest = guard->manifest();
    auto found = std::find_if(
        manifest.entries.begin(), manifest.entries.end(), [&id](UploadEntry const& entry) { return entry.id == id; });
    if (found != manifest.entries.end()) {
        // Moved out before the erase, which invalidates the iterator; the journal event and the
        // file deletion below still need the entry's fields.
        UploadEntry removed = std::move(*found);
        manifest.entries.erase(found);
        append_upload_journal(
            queue.journal(), journal_event_for_entry(queue.clock(), JournalEventKind::Removed, removed));
        // With the error_code form a WAV that is locked or already gone does not throw. An
        // exception leaving this scope would poison the queue lock and make later changes fail.
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(removed.wav_path), ignored);
    }
    return null_reply(save_upload_manifest(queue, manifest));
}

CommandResult upload_queue_purge(UploadQueue& queue, std::optional<std::uint64_t> retention_days)
{
    // Only an absent value falls back to 7 days. An explicit 0 is passed on as 0 and covers
    // entries uploaded at any earlier moment.
    auto removed = purge_upload_queue(queue, retention_days.value_or(startup_purge_days));
    if (!removed)
        return std::unexpected(std::move(removed).error());
    json::Value ids = json::Value::array();
    for (auto& id : *removed)
        ids.push_back(std::move(id));
    return ids;
}

std::expected<void, std::string> register_upload_queue_commands(
    CommandBodies& bodies, std::shared_ptr<const UploadQueueCommandServices> services)
{
    // The emitter is not required here, because the reset command tests it before calling it.
    if (!services || !services->queue || !services->picked_paths)
        return std::unexpected(std::string("upload queue commands: a service is missing"));
    // The first refused registration ends the function with its error; nothing here takes back the
    // bodies set before it.
    TRY(bodies.set_sync("upload_queue_list",
        [services](CommandRequest&) -> CommandResult { return upload_queue_list(*services->queue); }));
    TRY(bodies.set_sync("upload_queue_list_pending", [services](CommandRequest&) -> CommandResult {
        return upload_queue_list_pending(*services->queue, *services->picked_paths);
    }));
    TRY(bodies.set_sync("upload_queue_annotate_title", [services](CommandRequest& request) {
        return upload_queue_annotate_title(
            *services->queue, request.args.get<std::string>("id"), request.args.get<std::string>("title"));
    }));
    TRY(bodies.set_sync("upload_queue_mark_uploaded", [services](CommandRequest& request) {
        return upload_queue_mark_uploaded(
            *services->queue, request.args.get<std::string>("id"), request.args.get<std::string>("captureId"));
    }));
    TRY(bodies.set_sync("upload_queue_record_attempt", [services](CommandRequest& request) {
        return upload_queue_record_attempt(
            *services->queue, request.args.get<std::string>("id"), request.args.get<std::string>("error"));
    }));
    TRY(bodies.set_sync("upload_queue_reset_attempts", [services](CommandRequest& request) {
        return upload_queue_reset_attempts(*services->queue, services->emit, request.args.get<std::string>("id"));
    }));
    TRY(bodies.set_sync("upload_queue_remove", [services](CommandRequest& request) {
        return upload_queue_remove(*services->queue, request.args.get<std::string>("id"));
    }));
    TRY(bodies.set_sync("upload_queue_purge", [services](CommandRequest& request) {
        std::optional<std::uint64_t> days;
        // Looked up with find because the argument is optional; the default is chosen in
        // upload_queue_purge, so direct callers get the same one.
        if (auto const* given = request.args.find<std::uint64_t>("retentionDays"))
            days = *given;
        return upload_queue_purge(*services->queue, days);
    }));
    TRY(bodies.set_async("upload_journal_list",
        [services](CommandRequest request) { return journal_list(services, std::move(request)); }));
    return {};
}

}
