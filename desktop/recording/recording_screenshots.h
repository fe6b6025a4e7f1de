// Screenshots and notes taken during a recording. Screenshots are PNG files of the primary display
// written next to the recording's WAV file, "{session id}.shot-{n}.png"; notes are texts kept in
// memory only. Both are collected in the store's two lists, which the web interface takes (and so
// empties) after it has uploaded the recording.
//
// Thread rules: capture_recording_screenshot_task blocks (screen copy, PNG encoding): run it on the
// blocking pool. It reads the session under the recording state lock and releases it before the
// capture; it holds the screenshot list's lock from numbering to appending, so concurrent captures
// get distinct numbers. The take/add functions are short and run on the UI thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "desktop/recording/recording_services.h"

namespace zarn::desktop::recording {

// Captures the screen beside the active recording's WAV file and returns the PNG's path as text.
// The number n starts at the list's length + 1 and skips names that already exist in the folder,
// so a screenshot never replaces an earlier one (the list is emptied when the web interface takes
// it, while the recording's files stay). Errors: "poisoned lock: another task failed inside",
// "no recording in progress", "recording path has no parent", the capture's own texts
// (screen_capture.h), "screenshot capture failed" when the file is missing afterwards.
std::expected<std::string, std::string> capture_recording_screenshot_task(RecordingContext const& context);

// The screenshot paths (as text) in capture order; the list is emptied. A poisoned lock gives an
// empty array and leaves the list alone.
common::json::Value take_recording_screenshots(RecordingStore& store);

// The notes in the order added; the list is emptied. A poisoned lock gives an empty array.
common::json::Value take_recording_notes(RecordingStore& store);

// Appends the text unchanged, whether or not a recording runs; a poisoned lock drops it.
void add_recording_note(RecordingStore& store, std::string text);

}
