// What the tray and the recorder bar need of the recording side, given to them as plain functions
// so that neither depends on how recordings are kept. An empty function means "no recording
// support in this build": never active, never blocked, nothing to stop.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zarn::desktop {

struct RecordingHooks {
    // Whether a recording session is active now. Any thread; quick.
    std::function<bool()> is_recording_active;
    // Stops the active recording and finalizes it; blocks while it does, so it runs on the
    // blocking pool. Its outcome ("no recording in progress", ...) is not wanted by the tray. The
    // recording side returns the interface to idle itself (reset_recording_ui).
    std::function<void()> stop_recording;
    // Why recording is blocked now, or nothing when it is not. Any thread; quick.
    std::function<std::optional<std::string>()> recording_blocked_reason;
};

}
