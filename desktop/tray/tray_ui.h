// The tray's part of the native user interface (native_ui.h): tray "main" with its menu and icon,
// made by the setup step and driven by the web interface's commands and the recording side.
// Threads: as marked per function; "any thread" runs the work at once on the UI thread and posts it
// there from any other thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json_fwd.h"
#include "desktop/native_ui/native_ui.h"
#include "desktop/tray/tray_model.h"

namespace zarn::desktop {

inline constexpr std::string_view main_tray_id = "main";

// The setup step's tray: tray "main" with the idle icon and the menu of an empty model, its clicks
// going to on_tray_menu_event. Its failure stops the program. UI thread.
std::expected<void, std::string> create_main_tray(NativeUi& ui);

// The command `update_tray`: the tray's menu, icon and title from `model`. Without tray "main" it
// does nothing; tray errors are ignored (a failed menu keeps the previous one). UI thread.
void update_tray(NativeUi& ui, TrayModel const& model);
// The command `set_tray_title`; absent: an empty title. UI thread.
void apply_tray_title(NativeUi& ui, std::optional<std::string> const& title);
// The recording (true) or idle (false) tray icon; never the link icon. Any thread.
void set_tray_recording_icon(NativeUi& ui, bool is_recording);
// The tray's menu handler. UI thread.
void on_tray_menu_event(NativeUi& ui, std::string_view id);
// After every recording stop: idle tray icon, the recorder bar destroyed, then "recording:state"
// with the idle state, in this order. Any thread.
void reset_recording_ui(NativeUi& ui);
// The same without the event, for a caller that emits the idle state itself right after. Any
// thread.
void reset_tray_and_recorder_bar(NativeUi& ui);
// The idle payload of "recording:state".
common::json::Value idle_recording_state();

}
