// The two handlers that make the program a background application with one visible instance:
// closing the main window hides it, and a second launch hands its arguments (a sign-in callback
// deep link, usually) to this instance and brings the main window to the front. UI thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "platform/shell/shell.h"

namespace zarn::desktop {

class PickedPaths;

// The desktop deep-link schemes of the "deep-link" configuration section, flattened in order:
// "desktop" holds one entry {"schemes": name or [names]} or a list of such entries.
std::vector<std::string> desktop_deep_link_schemes(common::json::Value const* deep_link_section);

// The deep link a launch's argument list carries: exactly two entries (the program, then one
// more) whose second parses as an absolute URL with one of `schemes` (compared without regard to
// letter case). The URL comes back with its scheme in lower case.
std::optional<std::string> deep_link_from_arguments(
    std::span<const std::string> arguments, std::span<const std::string> schemes);

// Window events: a close request of the main window hides it instead. Files dropped on the main
// window are registered in `picked` and announced as "brand://file-drop" (brand_commands.h); with
// no registry (tests of other windows' behaviour) drops are ignored. Events of other windows are
// ignored.
void on_main_window_event(
    platform::shell::Shell& shell, PickedPaths* picked, std::string_view label, platform::shell::WindowEvent& event);
void on_main_window_event(platform::shell::Shell& shell, std::string_view label, platform::shell::WindowEvent& event);

// A second launch's hand-over: its deep link, if any, goes to every page as "deep-link://new-url"
// with a list holding the URL; the main window comes to the front in every case. The working
// folder is not used.
void on_second_instance(platform::shell::Shell& shell, std::span<const std::string> schemes,
    std::span<const std::string> arguments, std::filesystem::path const& working_folder);

}
