// The native user interface around the web pages: the tray icon "main" with its menu
// (desktop/tray/tray_ui.h), the recorder bar with its manual-start flag
// (desktop/recorder_bar/recorder_bar_ui.h), the shell they live in, and what ties them to the
// recording side. One NativeUi exists per process; start-up makes it before the shell (the command
// bodies capture it), attaches the shell once it exists, and the setup step creates the tray with
// create_main_tray.
//
// Threads: attach_shell() runs on the main thread, which becomes the UI thread; the functions
// marked "any thread" run their work at once on the UI thread and post it there from any other
// thread, so the recording side may call them from its own threads. Work posted from other threads
// runs in the order it was posted.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "desktop/native_texts/native_texts.h"
#include "desktop/recorder_bar/recorder_bar.h"
#include "desktop/tray/tray_hooks.h"
#include "platform/shell/shell.h"
#include "platform/tray/tray.h"

namespace zarn::desktop {

struct NativeUiSettings {
    // Replaces "{brand}" in tray texts and the recorder bar's title; the title of notifications.
    std::string brand_short_name;
    // The application's name as desktop notifications show it.
    std::string notification_app_name;
    RecordingHooks recording;
    platform::shell::TrayFactory make_tray;
    // Runs blocking work off the UI thread (the runtime's blocking pool).
    std::function<void(std::function<void()>)> run_blocking;
    NativeTextLookup text = native_text;
};

class NativeUi {
public:
    explicit NativeUi(NativeUiSettings settings);
    NativeUi(NativeUi const&) = delete;
    NativeUi& operator=(NativeUi const&) = delete;

    // Once, on the main thread, before the loop runs; that thread is the UI thread from now on.
    void attach_shell(platform::shell::Shell& shell);
    // Null before attach_shell.
    platform::shell::Shell* shell() const { return shell_; }

    NativeUiSettings const& settings() const { return settings_; }
    // The tray "main", or null before the setup step made it. UI thread.
    platform::shell::Tray* tray() const { return tray_.get(); }
    ManualStartPending& manual_start_pending() { return manual_start_pending_; }

    // Runs `work` now when called on the UI thread, else posts it there. Nothing happens before a
    // shell is attached.
    void run_on_ui(std::function<void()> work);

private:
    // The tray's part (tray_ui.h) makes the tray.
    friend std::expected<void, std::string> create_main_tray(NativeUi& ui);

    NativeUiSettings settings_;
    platform::shell::Shell* shell_ = nullptr;
    std::thread::id ui_thread_;
    std::unique_ptr<platform::shell::Tray> tray_;
    ManualStartPending manual_start_pending_;
};

}
