// What the recording pipeline asks of the tray icon and the recorder bar. The application shell
// plugs its own functions in at start-up; each hook may be left empty (then nothing happens).
//
// Thread rules, which the recording code keeps and the hooks must keep too:
// - on_recording_started runs on the recording start's thread WHILE it holds the recording state
//   lock. It must return at once and must never wait for the UI thread: post the tray icon change
//   to the UI thread and show the recorder bar from a thread of its own.
// - reset_recording_ui and hide_recorder_bar run on the UI thread (the recording code posts
//   reset_recording_ui there; recording_set_blocked runs there already).
#pragma once

#include <functional>

namespace zarn::desktop::recording {

struct RecordingUi {
    // The tray switches to its recording image and the recorder bar is shown.
    std::function<void()> on_recording_started;
    // The tray goes back to its idle image and the recorder bar is hidden. The recording code emits
    // the idle "recording:state" right after it, in the same UI-thread turn.
    std::function<void()> reset_recording_ui;
    // Hides the recorder bar if it exists.
    std::function<void()> hide_recorder_bar;
};

}
