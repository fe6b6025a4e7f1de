// The test shell: a Shell for test builds that puts the page transport (docs/page-transport.md) on
// a loopback HTTP + websocket server, so that a real browser can drive the real backend. Windows
// are records; a test opens a window's page address (page_url()) in a browser to give it a page.
//
// The server listens on 127.0.0.1 only, on a port the system picks. Who may do what:
// - Every window gets a session key when it is created: 32 bytes from the system's random source,
//   as hex, made anew for every window (a label used again gets a new key). The key is the page's
//   zarnTestKey: page_url() puts it in the page address, the page sends it back in the
//   Zarn-Test-Key header of every call and in the query of its events websocket. The shell maps
//   the key to the window, so the calling window's label comes from the key, never from anything
//   else the page sends; a page cannot act as another window without that window's key.
// - A GET that carries a window's key in its query is that window loading a new document: the old
//   document's listeners and channels are gone (as on a page load in the program's shell), and the
//   answer sets an HttpOnly cookie with the run's asset secret (another 32 random bytes), which is
//   what lets the document's own scripts and styles load without the key in their addresses. The
//   cookie only ever reads the embedded pages: calls and the websocket want the window key.
// - Calls (POST /ipc/<command>) and the websocket (/events) must carry an Origin header that is
//   exactly this server's origin; a GET with an Origin header must carry that one. Everything
//   else, and every request without a valid key or cookie, is refused with 403 before any command
//   runs or any page is served. The key is removed from the query before the asset handler sees
//   it, and addresses are logged without their query.
// - Each window has at most one events websocket: a new one (the page was loaded again) replaces
//   the old one, which is closed. Events and channel messages go over it as text frames, one per
//   message, in the order the transport hands them over; messages for a window without a websocket
//   are dropped, as a page that is gone would drop them.
//
// Test hooks: dialogs are answered by the scripted user of LoopbackTestHooks (cancelled when
// absent), notifications are recorded and succeed, drop_files() drops files on a window,
// hand_over_second_instance() plays a second launch's hand-over.
//
// Threads: those of Shell (shell.h); the thread that creates the shell is its UI thread and runs
// run() and run_until(). The network runs on a thread of the shell's own, which hands every
// request to the UI thread; hooks run on the UI thread only. origin() and port() may be called
// from any thread; the test-side methods below are UI-thread only.
//
// The program never constructs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/dialogs_loopback.h"
#include "platform/notifications/notifications_fake.h"
#include "platform/page_transport/delivery_queue.h"
#include "platform/shell/shell.h"
#include "platform/single_instance/instance_message.h"

namespace zarn::platform::shell {

struct LoopbackTestHooks {
    // The answers a scripted user gives to dialogs (dialogs_loopback.h). Absent: the user cancels.
    dialogs::ScriptedUser user {};
    // What a second launch hands over (hand_over_second_instance()); the program's start-up gives
    // the same handler to its single-instance listener.
    std::function<void(InstanceMessage message)> second_instance {};
};

struct LoopbackLimits {
    // Reading one request, from its first byte (or from the end of the previous one on a kept-alive
    // connection) to the end of its body.
    std::chrono::milliseconds request_read_timeout { 30'000 };
    // Writing one answer.
    std::chrono::milliseconds response_write_timeout { 30'000 };
    // Larger call bodies are refused with 413.
    std::uint64_t max_request_body_bytes = 64ULL * 1024 * 1024;
};

struct LoopbackWindowState {
    LogicalSize size {};
    bool is_visible = false;
    bool is_minimized = false;
    // How many drags the page started (start_window_drag).
    int drag_count = 0;
};

struct ShellLoopbackOptions {
    ShellHooks hooks {};
    LoopbackTestHooks test_hooks {};
    // What primary_monitor() reports; none: "no monitor is known".
    std::optional<Monitor> primary_monitor = Monitor { .origin = {}, .size = { 1920, 1080 }, .scale_factor = 1.0 };
    LoopbackLimits limits {};
    DeliveryLimits delivery_limits {};
};

class ShellLoopback final : public Shell {
public:
    // Listens before it returns. Fails with "test shell: {step}: {cause}" when the port cannot be
    // had or no random key can be made.
    static std::expected<std::unique_ptr<ShellLoopback>, std::string> create(ShellLoopbackOptions options);
    // Closes every connection and joins the network thread; open calls are dropped unanswered.
    ~ShellLoopback() override;

    ShellLoopback(ShellLoopback const&) = delete;
    ShellLoopback& operator=(ShellLoopback const&) = delete;

    // ---- Shell ----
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
    std::expected<void, std::string> start_window_drag(std::string_view label) override;
    std::expected<Monitor, std::string> primary_monitor() const override;

    dialogs::Dialogs& dialogs() override;
    // Notifications are recorded and succeed (notifications_fake.h).
    notifications::NotificationsFake& notifications() override;

    // ---- Test side ----

    // "http://127.0.0.1:{port}". Any thread.
    std::string const& origin() const;
    std::uint16_t port() const;

    // The address that shows the window's page in a browser: the origin, the window's page and
    // its key as the query parameter zarnTestKey. Fails with "window {label} not found".
    std::expected<std::string, std::string> page_url(std::string_view label) const;
    // The window's session key, for tests that speak HTTP themselves.
    std::expected<std::string, std::string> window_key(std::string_view label) const;

    // Runs the UI thread's work until `is_done` holds (checked after each piece of work and at
    // least every 10 ms) or `timeout` has passed; returns whether it held. Not from inside
    // run() or a hook.
    bool run_until(std::function<bool()> const& is_done, std::chrono::milliseconds timeout);

    // Files dropped on the window: the window event handler sees FilesDropped, unless the window
    // does not accept drops.
    void drop_files(std::string_view label, std::vector<std::filesystem::path> paths);
    // A second launch handed this over: it reaches LoopbackTestHooks::second_instance through the
    // UI queue, as the single-instance listener's messages do.
    void hand_over_second_instance(InstanceMessage message);

    // What the window calls of the pages did to the window, for tests to read back.
    std::expected<LoopbackWindowState, std::string> window_state(std::string_view label) const;
    // Whether the window's page has its events websocket now.
    bool has_events_socket(std::string_view label) const;

    struct Impl;

private:
    explicit ShellLoopback(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}
