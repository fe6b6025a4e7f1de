// The desktop's top-level windows with their titles and owning programs: what the meeting detector
// scans every second or so, so one scan must be cheap.
//
// A window counts while the user has it open: shown, minimised or on another workspace. A window
// its program has withdrawn (hidden without closing it) does not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform::windows {

struct TopLevelWindow {
    std::string title;                // raw title, UTF-8 (invalid bytes replaced)
    std::optional<std::uint32_t> pid; // the process that made the window, when it can be told
    std::string exe;                  // last component of /proc/<pid>/exe, lossy UTF-8; empty when unreadable

    bool operator==(TopLevelWindow const&) const = default;
};

class WindowList {
public:
    virtual ~WindowList() = default;
    // Open top-level windows whose raw title is not empty, front to back. Never fails: a failed
    // enumeration gives the windows gathered until then (none without a display).
    virtual std::vector<TopLevelWindow> list_windows() = 0;
};

// On the X display `display` (":1"; empty = $DISPLAY). The owning process is the one the server
// knows behind the window's client (X-Resource), else the window's _NET_WM_PID. Keeps one private
// connection of its own, opened at the first scan and reopened after it breaks: a scan is two round
// trips, not a connect and an authentication each time, and a connection of our own keeps its
// errors apart from GTK's. Scans are serialised; safe from any thread.
std::shared_ptr<WindowList> make_x11_window_list(std::string display = {});

}
