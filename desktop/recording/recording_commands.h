// The recording commands of the web interface, plugged into the dispatcher:
//   synchronous (UI thread): recording_status, recording_set_blocked, recording_set_mic_muted,
//     recording_set_system_muted, recording_mute_state, recording_take_screenshots,
//     recording_take_notes, recording_add_note;
//   asynchronous (work on the blocking pool): recording_start, recording_stop,
//     recording_capture_screenshot.
//
// The synchronous ones take the recording state lock only to read it (recording_status,
// recording_set_blocked); nothing that holds that lock ever waits for the UI thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/dispatcher/command_bodies.h"
#include "desktop/recording/recording_services.h"

namespace zarn::desktop::recording {

std::expected<void, std::string> register_recording_commands(
    CommandBodies& bodies, std::shared_ptr<RecordingContext const> context);

// Whether the text is empty once Unicode White_Space is trimmed from both ends (invalid UTF-8
// counts as text).
bool is_blank_text(std::string_view text);

}
