// The program's shell on GTK 3 and WebKitGTK 4.1.
//
// One web context serves every window. Pages come from the "app" scheme (app://localhost/…, the
// asset handler's answers as they are); calls arrive on the "ipc" scheme (POST
// ipc://localhost/<command>); events and channel messages go to a page as evaluated script, one
// evaluation in flight per window. Both schemes are registered as secure and "ipc" as CORS-enabled,
// so a page of app://localhost can fetch it.
//
// Who may call: the calling window is the one whose web view made the request; its label is never
// taken from the page. WebKit does not tell a custom-scheme handler which frame made a request, so
// the shell accepts a call only when (1) the web view is one of its windows, (2) the view's current
// main-frame address is of the app origin, and (3) the request's Origin header is exactly
// "app://localhost". A subframe of any other origin, an opaque origin (sandboxed or data: frame)
// and a window navigated elsewhere all fail (2) or (3) and get 403 before any command runs. A
// same-origin subframe cannot be told apart from the page; only the application's own pages can
// create one.
//
// The web process runs in WebKit's bubblewrap sandbox unless the options say otherwise.
//
// Thread rules: those of Shell (shell.h). create() and run() on the main thread, which is then the
// UI thread; the object is destroyed there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/page_transport/delivery_queue.h"
#include "platform/shell/shell.h"

namespace zarn::platform::shell {

// An image of 8-bit RGBA pixels, rows from the top.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels {};
};

struct ShellGtkOptions {
    ShellHooks hooks {};
    // The product's name, for the taskbar and the window manager: GLib's application name, the
    // class part of every window's WM_CLASS (a desktop entry's StartupWMClass names the same), and
    // in lower case GLib's program name, the instance part. Empty: GTK's defaults, taken from the
    // executable's name. Set once per process: the first shell that names it wins.
    std::string application_name {};
    // Where the web views keep their storage (local storage, IndexedDB, caches); absent: nothing is
    // kept beyond the process.
    std::optional<std::filesystem::path> web_data_folder {};
    bool is_web_process_sandboxed = true;
    // The icon of every window; absent: the window manager's default.
    std::optional<RgbaImage> window_icon {};
    DeliveryLimits delivery_limits {};
};

class ShellGtk final : public Shell {
public:
    // Fails with "the display is not available: …" when GTK cannot open a display.
    static std::expected<std::unique_ptr<ShellGtk>, std::string> create(ShellGtkOptions options);
    ~ShellGtk() override;

    ShellGtk(ShellGtk const&) = delete;
    ShellGtk& operator=(ShellGtk const&) = delete;

    void post(std::function<void()> work) override;
    std::expected<void, std::string> emit(std::string_view event, common::json::Value const& payload) override;
    std::expected<void, std::string> emit_to(
        std::string_view label, std::string_view event, common::json::Value const& payload) override;
    void exit(int code) override;
    void request_restart() override;
    RunOutcome run(RunEventHandler on_run_event) override;

    std::expected<void, std::string> create_window(WindowOptions const& options) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    std::expected<void, std::string> hide_window(std::string_view label) override;
    std::expected<void, std::string> close_window(std::string_view label) override;
    std::expected<void, std::string> destroy_window(std::string_view label) override;
    std::expected<void, std::string> minimize_window(std::string_view label) override;
    std::expected<void, std::string> unminimize_window(std::string_view label) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> set_window_title(std::string_view label, std::string_view title) override;
    std::expected<void, std::string> set_window_size(std::string_view label, LogicalSize size) override;
    std::expected<void, std::string> set_window_position(std::string_view label, LogicalPosition position) override;
    std::expected<bool, std::string> is_window_visible(std::string_view label) const override;
    std::expected<bool, std::string> is_window_minimized(std::string_view label) const override;
    std::expected<Monitor, std::string> primary_monitor() const override;

    dialogs::Dialogs& dialogs() override;
    notifications::Notifications& notifications() override;

    // Runs the loop on the UI thread until `is_done` holds (checked after every loop iteration)
    // or `timeout` has passed; returns whether it held. For code that must wait for the UI
    // before run() (tests drive the shell this way). Not from inside run() or a hook.
    bool run_until(std::function<bool()> const& is_done, std::chrono::milliseconds timeout);

    struct Impl;

private:
    explicit ShellGtk(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}
