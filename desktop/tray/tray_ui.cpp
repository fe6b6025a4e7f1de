/*
 * Connects the tray to the rest of the native interface in both directions. Inward, a model or a
 * recording change becomes calls on the tray for its menu, icon and title; outward, a clicked
 * entry's id becomes a window action, an event for the page, or a start or stop of the recording.
 * Tray and shell are looked up afresh in each operation and skipped when null, and their errors
 * are dropped, except in the creation step, which reports its failure. Work that may start on
 * another thread goes through run_on_ui, whose closures hold the interface by reference, so it
 * must outlive them.
 */
#include "desktop/tray/tray_ui.h"

#include <exception>

#include "common/json/json_value.h"
#include "common/logging/logging.h"
#include "desktop/app/main_window.h"
#include "desktop/recorder_bar/recorder_bar.h"
#include "desktop/recorder_bar/recorder_bar_ui.h"
#include "desktop/tray/tray_icons.h"
#include "desktop/tray/tray_menu.h"

namespace zarn::desktop {

namespace {

using common::json::Value;

auto& log()
{
    return common::logging::logger("zarn_desktop_lib::tray");
}

// Touches the tray directly, so callers wrap it in run_on_ui.
void set_icon_now(NativeUi& ui, TrayIconKind kind)
{
    if (auto* tray = ui.tray())
        (void)tray->set_icon(tray_icon(kind));
}

void emit_ignoring_errors(NativeUi& ui, std::string_view event, Value const& payload)
{
    if (auto* shell = ui.shell())
        (void)shell->emit(event, payload);
}

void toggle_main_window(platform::shell::Shell& shell)
{
    if (!shell.has_window(main_window_label))
        return;
    auto const visible = shell.is_window_visible(main_window_label);
    auto const minimized = shell.is_window_minimized(main_window_label);
    // A state query without a value counts as false. An unknown visibility therefore leads to
    // showing the window, and an unknown minimized state does not stop a visible window from being
    // hidden. A minimized window is brought up, not hidden, even if it reports itself visible.
    bool const is_shown_and_up = visible && *visible && !(minimized && *minimized);
    if (is_shown_and_up)
        (void)shell.hide_window(main_window_label);
    else
        show_main_window(shell);
}

}

std::expected<void, std::string> create_main_tray(NativeUi& ui)
{
    if (!ui.settings_.make_tray)
        return std::unexpected(std::string("tray: no tray implementation"));
    // The click handler keeps a reference to the interface, which must therefore outlive the tray.
    // The empty model gives a usable menu with quit in it before the page has sent anything.
    platform::shell::TrayOptions options {
        .id = std::string(main_tray_id),
        .icon = tray_icon(TrayIconKind::Idle),
        .menu = build_tray_menu(TrayModel {}, ui.settings_.text, ui.settings_.brand_short_name),
        .on_menu_event = [&ui](std::string_view id) { on_tray_menu_event(ui, id); },
    };
    auto tray = ui.settings_.make_tray(std::move(options));
    if (!tray)
        return std::unexpected(std::move(tray).error());
    ui.tray_ = std::move(*tray);
    return {};
}

void update_tray(NativeUi& ui, TrayModel const& model)
{
    auto* tray = ui.tray();
    if (tray == nullptr)
        return;
    // A menu the tray refuses leaves the previous one; the icon and title follow the model anyway.
    (void)tray->set_menu(build_tray_menu(model, ui.settings().text, ui.settings().brand_short_name));
    (void)tray->set_icon(tray_icon(tray_icon_for(model)));
    apply_tray_title(ui, model.menubar_title);
}

void apply_tray_title(NativeUi& ui, std::optional<std::string> const& title)
{
    if (auto* tray = ui.tray())
        (void)tray->set_title(title.value_or(""));
}

void set_tray_recording_icon(NativeUi& ui, bool is_recording)
{
    ui.run_on_ui(
        [&ui, is_recording] { set_icon_now(ui, is_recording ? TrayIconKind::Recording : TrayIconKind::Idle); });
}

// Ids are compared as whole texts, so a renamed entry in build_tray_menu would silently stop
// working. Without a shell no entry acts, not even those that need only the recording hooks.
void on_tray_menu_event(NativeUi& ui, std::string_view id)
{
    auto* shell = ui.shell();
    if (shell == nullptr)
        return;
    if (id == "tray.quit") {
        shell->exit(0);
    } else if (id == "tray.join") {
        emit_ignoring_errors(ui, "tray:join", Value());
    } else if (id == "tray.toggle") {
        toggle_main_window(*shell);
    } else if (id == "tray.autopilot") {
        // The live state decides between stop and start. With no is_recording_active hook the
        // click counts as a start request; with a recording running but no stop hook or no
        // blocking pool, it does nothing. The stop hook is copied into the job, which may run
        // after this function has returned.
        auto const& hooks = ui.settings().recording;
        if (hooks.is_recording_active && hooks.is_recording_active()) {
            // Stopping joins the capture threads and writes files: never on the UI thread.
            if (hooks.stop_recording && ui.settings().run_blocking)
                ui.settings().run_blocking([stop = hooks.stop_recording] {
                    // Its outcome is not wanted here; a throw must not take the pool's thread down.
                    try {
                        stop();
                    } catch (std::exception const& error) {
                        ZARN_LOG_WARN(log(), "tray: stopping the recording failed: {}", error.what());
                    }
                });
        } else {
            emit_manual_start_request(ui);
        }
    } else if (id == "tray.eventnames") {
        // Only tells the page; the check mark here changes when a later update_tray brings a model
        // with the new value.
        emit_ignoring_errors(ui, "tray:toggle-event-names", Value());
    } else if (id == "tray.checkupdates") {
        // The window comes up before the event goes out, so the user sees the page that answers
        // it.
        show_main_window(*shell);
        emit_ignoring_errors(ui, "tray:check-updates", Value());
    } else if (id == "tray.linkrecording") {
        show_main_window(*shell);
    } else if (id == "tray.autopilot_enabled") {
        emit_ignoring_errors(ui, "tray:toggle-autopilot", Value());
    }
    // The other entries (meeting lines, headers, people) do nothing when clicked.
}

// Inactive members are written as explicit nulls, not left out, so the payload has the same seven
// members each time.
Value idle_recording_state()
{
    Value state = Value::object();
    state["active"] = false;
    state["phase"] = "idle";
    state["started_at_ms"] = nullptr;
    state["session_id"] = nullptr;
    state["wav_path"] = nullptr;
    state["detected_platform"] = nullptr;
    state["detected_title"] = nullptr;
    return state;
}

void reset_recording_ui(NativeUi& ui)
{
    // All three steps share one posted closure, so they stay in order on the UI thread. The event
    // goes last: by the time the page hears of the idle state, the icon and the bar have been
    // dealt with.
    ui.run_on_ui([&ui] {
        set_icon_now(ui, TrayIconKind::Idle);
        if (auto* shell = ui.shell())
            hide_recorder_bar(*shell);
        emit_ignoring_errors(ui, "recording:state", idle_recording_state());
    });
}

void reset_tray_and_recorder_bar(NativeUi& ui)
{
    ui.run_on_ui([&ui] {
        set_icon_now(ui, TrayIconKind::Idle);
        if (auto* shell = ui.shell())
            hide_recorder_bar(*shell);
    });
}

}
