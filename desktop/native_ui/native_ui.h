// The native user interface around the web pages: the tray icon "main" with its menu, the recorder
// bar, and what ties them to the recording side. One DesktopUi exists per process; start-up makes
// it before the shell (the command bodies capture it), attaches the shell once it exists, and the
// setup step creates the tray with create_main_tray.
//
// Threads: attach_shell() runs on the main thread, which becomes the UI thread; the functions
// marked "any thread" run their work at once on the UI thread and post it there from any other
// thread, so the recording side may call them from its own threads. Work posted from other threads
// runs in the order it was posted.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json/json_fwd.h"
#include "desktop/native_texts/native_texts.h"
#include "desktop/recorder_bar/recorder_bar.h"
#include "desktop/tray/tray_hooks.h"
#include "desktop/tray/tray_model.h"
#include "platform/shell/shell.h"
#include "platform/tray/tray.h"

namespace zarn::desktop {

inline constexpr std::string_view main_tray_id = "main";

struct DesktopUiSettings {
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

class DesktopUi {
public:
    explicit DesktopUi(DesktopUiSettings settings);
    DesktopUi(DesktopUi const&) = delete;
    DesktopUi& operator=(DesktopUi const&) = delete;

    // Once, on the main thread, before the loop runs; that thread is the UI thread from now on.
    void attach_shell(platform::shell::Shell& shell);
    // Null before attach_shell.
    platform::shell::Shell* shell() const { return shell_; }

    DesktopUiSettings const& settings() const { return settings_; }
    // The tray "main", or null before the setup step made it. UI thread.
    platform::shell::Tray* tray() const { return tray_.get(); }
    ManualStartPending& manual_start_pending() { return manual_start_pending_; }

    // Runs `work` now when called on the UI thread, else posts it there. Nothing happens before a
    // shell is attached.
    void run_on_ui(std::function<void()> work);

private:
    friend std::expected<void, std::string> create_main_tray(DesktopUi& ui);

    DesktopUiSettings settings_;
    platform::shell::Shell* shell_ = nullptr;
    std::thread::id ui_thread_;
    std::unique_ptr<platform::shell::Tray> tray_;
    ManualStartPending manual_start_pending_;
};

// The setup step's tray: tray "main" with the idle icon and the menu of an empty model, its clicks
// going to on_tray_menu_event. Its failure stops the program. UI thread.
std::expected<void, std::string> create_main_tray(DesktopUi& ui);

// ---- Tray ----

// The command `update_tray`: the tray's menu, icon and title from `model`. Without tray "main" it
// does nothing; tray errors are ignored (a failed menu keeps the previous one). UI thread.
void update_tray(DesktopUi& ui, TrayModel const& model);
// The command `set_tray_title`; absent: an empty title. UI thread.
void apply_tray_title(DesktopUi& ui, std::optional<std::string> const& title);
// The recording (true) or idle (false) tray icon; never the link icon. Any thread.
void set_tray_recording_icon(DesktopUi& ui, bool is_recording);
// The tray's menu handler. UI thread.
void on_tray_menu_event(DesktopUi& ui, std::string_view id);
// After every recording stop: idle tray icon, the recorder bar destroyed, then "recording:state"
// with the idle state, in this order. Any thread.
void reset_recording_ui(DesktopUi& ui);
// The same without the event, for a caller that emits the idle state itself right after. Any
// thread.
void reset_tray_and_recorder_bar(DesktopUi& ui);
// The idle payload of "recording:state".
common::json::Value idle_recording_state();

// ---- Recorder bar ----

// The bar's title: "native.recorder.title" with the brand.
std::string recorder_bar_title(DesktopUi const& ui);
// Builds, places and shows the bar unless it exists. UI thread.
void show_recorder_bar(DesktopUi& ui);
// Shows the bar from any thread without waiting: the work goes to the UI thread, where the check
// for an existing bar and the build happen in one step, so requests that race build one bar.
void spawn_recorder_bar_thread(DesktopUi& ui);
// Closes the bar when it exists. Any thread.
void hide_recorder_bar(DesktopUi& ui);
// A manual recording start: when recording is blocked, a notification with the reason and nothing
// else; otherwise the bar is shown, the pending flag set and "recorder:manual-start" emitted. UI
// thread.
void emit_manual_start_request(DesktopUi& ui);

}
