/*
 * Takes a PNG of the screen while a recording runs, and hands out the collected screenshot paths
 * and note texts as JSON arrays. The recording state lock is held just long enough to copy the
 * folder and the session id; the screenshot list's lock is then held through numbering, capture
 * and append. The take functions empty a list under its lock and build the JSON after releasing
 * it.
 */
#include "desktop/recording/recording_screenshots.h"

#include <system_error>

#include <fmt/core.h>

#include "common/files/path_text.h"
#include "common/json/json_value.h"
#include "platform/screen/screen_capture.h"

namespace zarn::desktop::recording {

std::expected<std::string, std::string> capture_recording_screenshot_task(RecordingContext const& context)
{
    RecordingStore& store = *context.store;
    std::filesystem::path folder;
    std::string session_id;
    {
        RecordingStateGuard guard = lock_recording_state(store);
        if (guard.is_poisoned())
            return std::unexpected(std::string(poisoned_lock_error));
        if (!guard->has_value())
            return std::unexpected("no recording in progress");
        RecordingSession const& session = **guard;
        if (!session.wav_path.has_parent_path())
            return std::unexpected("recording path has no parent");
        folder = session.wav_path.parent_path();
        session_id = session.session_id;
    }

    auto screenshots = store.screenshots.lock();
    if (screenshots.is_poisoned())
        return std::unexpected(std::string(poisoned_lock_error));

    // With two paths listed the search starts at 3. After the list has been taken it starts at 1
    // again, and with shot-1 and shot-2 still on disk the loop moves on to 3.
    std::size_t number = screenshots->size() + 1;
    std::filesystem::path path;
    for (;; ++number) {
        path = folder / fmt::format("{}.shot-{}.png", session_id, number);
        std::error_code ignored;
        if (!std::filesystem::exists(path, ignored))
            break;
    }

    if (!context.services.screen)
        return std::unexpected("GetDC(screen) failed");
    if (auto captured = context.services.screen->capture_png(path); !captured)
        return std::unexpected(std::move(captured).error());
    // A capture that reports success still has to have left a file, so a path enters the list only
    // when something exists there.
    std::error_code missing;
    (void)std::filesystem::status(path, missing);
    if (missing || !std::filesystem::exists(path, missing))
        return std::unexpected("screenshot capture failed");

    screenshots->push_back(path);
    return common::files::path_text(path);
}

common::json::Value take_recording_screenshots(RecordingStore& store)
{
    common::json::Value out = common::json::Value::array();
    auto screenshots = store.screenshots.lock();
    if (screenshots.is_poisoned())
        return out;
    // The clear() after the move is needed because a moved-from vector has no guaranteed contents.
    std::vector<std::filesystem::path> taken = std::move(*screenshots);
    screenshots->clear();
    // Released before the conversion, so a capture waiting for the list is not held up by it.
    screenshots.unlock();
    for (auto const& path : taken)
        out.push_back(common::files::path_text(path));
    return out;
}

common::json::Value take_recording_notes(RecordingStore& store)
{
    common::json::Value out = common::json::Value::array();
    auto notes = store.notes.lock();
    if (notes.is_poisoned())
        return out;
    std::vector<std::string> taken = std::move(*notes);
    notes->clear();
    notes.unlock();
    for (auto& text : taken)
        out.push_back(std::move(text));
    return out;
}

void add_recording_note(RecordingStore& store, std::string text)
{
    auto notes = store.notes.lock();
    if (notes.is_poisoned())
        return;
    notes->push_back(std::move(text));
}

}
