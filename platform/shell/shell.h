// The application shell: the event loop, the web-view windows that show the embedded web
// interface, the page transport between those pages and the program (docs/page-transport.md), and
// the desktop services that belong to its windows and session (dialogs, platform/dialogs/;
// notifications, platform/notifications/). Opening addresses with the default application is the
// opener's (platform/opener/).
//
// Start-up creates one Shell (the GTK one, shell_gtk.h; tests use shell_fake.h) on the main thread,
// hands it the hooks below, and calls run(), which turns the main thread into the UI thread until
// exit() is called. Nothing here is global: code that needs the shell is given a reference to it.
//
// Thread rules:
// - post(), emit(), emit_to(), exit() and request_restart() may be called from any thread at any
//   time while the Shell object exists. Work they queue runs on the UI thread in the order it was
//   queued; after the shell has ended, queued work is dropped.
// - Everything else (windows, monitor, dialogs, notifications) is UI-thread only: other threads
//   post() a closure that calls it. Callbacks of the services run on the UI thread too.
// - The hooks are called on the UI thread only. A hook may call any method of the shell; it must
//   not block on work that needs the UI thread.
// - Responders and channels handed to the invoke handler may be settled or used from any thread
//   (invoke.h); what they send reaches the page through the UI thread, in order.
//
// Events reach a page only while it listens for them: a page registers its listeners with the
// shell command "plugin:event|listen", and a new document in a window starts with none.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "platform/page_transport/asset.h"
#include "platform/page_transport/invoke.h"

namespace zarn::platform::dialogs {
class Dialogs;
}
namespace zarn::platform::notifications {
class Notifications;
}

namespace zarn::platform::shell {

// Every member of the option records has an initializer, so that designated initializers may
// leave any of them out.
//
// Sizes and positions are in logical pixels, the unit GTK lays windows out in; on a monitor with a
// scale factor of 2, a window 100 logical pixels wide covers 200 physical pixels.
struct LogicalSize {
    int width = 0;
    int height = 0;
    bool operator==(LogicalSize const&) const = default;
};

struct LogicalPosition {
    int x = 0;
    int y = 0;
    bool operator==(LogicalPosition const&) const = default;
};

struct WindowOptions {
    // Unique among the open windows ("main", "recorder-bar"); the page transport names the
    // calling window by it.
    std::string label {};
    // A path of the application's own pages ("index.html", "/recorder-bar.html", with an optional
    // query), served through the asset handler.
    std::string page {};
    std::string title {};
    // The size of the window's content, without the frame.
    LogicalSize size { 800, 600 };
    std::optional<LogicalSize> min_size {};
    std::optional<LogicalSize> max_size {};
    // Absent: the window manager places the window.
    std::optional<LogicalPosition> position {};
    bool is_resizable = true;
    bool has_decorations = true;
    // A transparent window background, for pages that draw their own shape.
    bool is_transparent = false;
    bool is_always_on_top = false;
    bool is_in_taskbar = true;
    // Whether the window takes the keyboard focus when it is shown.
    bool takes_focus = true;
    bool is_visible = true;
    // Files dropped on the window are reported as WindowEventKind::FilesDropped.
    bool accepts_file_drops = true;
};

// The primary monitor. Its size in physical pixels is size × scale_factor.
struct Monitor {
    LogicalPosition origin {};
    LogicalSize size {};
    double scale_factor = 1.0;
};

enum class WindowEventKind {
    // The user (or close_window()) asked to close the window. The handler may keep it open with
    // prevent_close(); otherwise it is destroyed.
    CloseRequested,
    // Files were dropped on the window; paths() holds them in the order of the drop.
    FilesDropped,
    // The window is gone; its label may be used again.
    Destroyed,
};

class WindowEvent {
public:
    static WindowEvent close_requested() { return WindowEvent(WindowEventKind::CloseRequested, {}); }
    static WindowEvent files_dropped(std::vector<std::filesystem::path> paths)
    {
        return WindowEvent(WindowEventKind::FilesDropped, std::move(paths));
    }
    static WindowEvent destroyed() { return WindowEvent(WindowEventKind::Destroyed, {}); }

    WindowEventKind kind() const { return kind_; }
    std::vector<std::filesystem::path> const& paths() const { return paths_; }

    // Only meaningful for CloseRequested: the window stays open.
    void prevent_close() { is_close_prevented_ = true; }
    bool is_close_prevented() const { return is_close_prevented_; }

private:
    WindowEvent(WindowEventKind kind, std::vector<std::filesystem::path> paths)
        : kind_(kind)
        , paths_(std::move(paths))
    {
    }

    WindowEventKind kind_;
    std::vector<std::filesystem::path> paths_;
    bool is_close_prevented_ = false;
};

// Every event of every window, with the window's label.
using WindowEventHandler = std::function<void(std::string_view label, WindowEvent& event)>;

enum class RunEventKind {
    // The loop runs: create the configured windows and run the setup step now.
    Ready,
    // Delivered once, just before the loop ends; the windows still exist.
    Exit,
};

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    // For Exit: the code the loop ends with.
    int exit_code = 0;
};

using RunEventHandler = std::function<void(RunEvent const& event)>;

struct RunOutcome {
    int exit_code = 0;
    // request_restart() was called: the caller starts the program anew after its clean-up.
    bool is_restart_requested = false;
};

// What start-up gives the shell; all hooks run on the UI thread.
struct ShellHooks {
    // The program's commands, and the shell commands the shell does not answer itself.
    InvokeHandler invoke {};
    // The application's pages (app://localhost/...).
    AssetHandler assets {};
    // Whether a window may call a "plugin:" command; checked before any of them runs. Empty:
    // every "plugin:" command is refused.
    CommandAccessCheck access_check {};
    // May be empty: then a close request closes the window.
    WindowEventHandler window_events {};
};

class Shell {
public:
    virtual ~Shell() = default;

    // ---- Any thread ----

    // Runs `work` on the UI thread, after the work queued before it.
    virtual void post(std::function<void()> work) = 0;

    // Sends the event to every window whose page listens for it. Fails only for an event name
    // outside letters, digits, '-', '/', ':' and '_'.
    virtual std::expected<void, std::string> emit(std::string_view event, common::json::Value const& payload) = 0;
    // The same for one window; a window that does not exist (any more) gets nothing.
    virtual std::expected<void, std::string> emit_to(
        std::string_view label, std::string_view event, common::json::Value const& payload)
        = 0;

    // Ends the loop with `code`: the Exit run event, then the windows are destroyed and run()
    // returns. A second request while the first is under way is ignored.
    virtual void exit(int code) = 0;
    // Ends the loop with code 0 and asks the caller of run() to start the program again.
    virtual void request_restart() = 0;

    // ---- Main thread ----

    // Runs the loop until exit(); the main thread becomes the UI thread. Calls `on_run_event` with
    // Ready once the loop runs and with Exit once before it ends. Call at most once.
    virtual RunOutcome run(RunEventHandler on_run_event) = 0;

    // ---- UI thread ----

    // Fails when the label is empty or already taken, or the window cannot be made.
    virtual std::expected<void, std::string> create_window(WindowOptions const& options) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    // In the order the windows were created.
    virtual std::vector<std::string> window_labels() const = 0;

    // Each fails with "window {label} not found" when there is no such window.
    virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
    // As if the user closed it: the window event handler sees CloseRequested and may keep it.
    virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
    // Closes it without asking the handler.
    virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> minimize_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
    // Raises the window and gives it the keyboard focus.
    virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> set_window_title(std::string_view label, std::string_view title) = 0;
    virtual std::expected<void, std::string> set_window_size(std::string_view label, LogicalSize size) = 0;
    virtual std::expected<void, std::string> set_window_position(std::string_view label, LogicalPosition position) = 0;
    virtual std::expected<bool, std::string> is_window_visible(std::string_view label) const = 0;
    virtual std::expected<bool, std::string> is_window_minimized(std::string_view label) const = 0;

    // Fails with "no monitor is known" when the display reports none.
    virtual std::expected<Monitor, std::string> primary_monitor() const = 0;

    // The dialogs of this shell's windows (a dialog's parent is named by its label) and the
    // session's notifications; each lives as long as the shell, and ending the program answers the
    // dialogs still open as cancelled.
    virtual dialogs::Dialogs& dialogs() = 0;
    virtual notifications::Notifications& notifications() = 0;
};

}
