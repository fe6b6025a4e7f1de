// The recorder bar: a narrow always-on-top window (52 x 328 logical pixels) that shows the page
// "recorder-bar.html", without frame, taskbar entry or focus, at the left edge of the primary
// monitor and centred vertically. At most one exists (label "recorder-bar"). It is created
// invisible, placed, then shown; closing it destroys it, so the next request builds a fresh one.
// A bar that exists is left as it is: neither shown, restored nor moved.
//
// The page resizes the window itself (320 wide while its notes panel is open), minimizes it and
// drags it; the user cannot resize it by its border.
//
// show_recorder_bar / hide_recorder_bar are UI-thread operations of the shell. The manual-start
// flag may be used from any thread.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace zarn::desktop {

inline constexpr std::string_view recorder_bar_label = "recorder-bar";
inline constexpr std::string_view recorder_bar_page = "recorder-bar.html";
inline constexpr platform::shell::LogicalSize recorder_bar_size { 52, 328 };

// The window's settings, still invisible and unplaced.
platform::shell::WindowOptions recorder_bar_window_options(std::string title);

// x at the monitor's left edge; y so that the bar is centred in the monitor's height (rounded to
// the nearest logical pixel). Both are offset by the monitor's origin, so that the bar lands on
// the primary monitor when it is not the one at (0, 0).
platform::shell::LogicalPosition recorder_bar_position(platform::shell::Monitor const& monitor);

// Builds, places and shows the bar unless it exists. A build failure is logged at error level
// ("recorder_bar: failed to build window: {}"); monitor, move and show failures leave the bar
// where the shell put it. Returns whether a new bar was built. UI thread.
bool show_recorder_bar(platform::shell::Shell& shell, std::string const& title);

// Closes (destroys) the bar when it exists. UI thread.
void hide_recorder_bar(platform::shell::Shell& shell);

// A requested manual recording start that the recorder bar page has not taken yet.
class ManualStartPending {
public:
    void request() { pending_.exchange(true); }
    // The previous value; the flag is false afterwards.
    bool take() { return pending_.exchange(false); }

private:
    std::atomic<bool> pending_ { false };
};

}
