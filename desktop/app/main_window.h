// The main window: its shell options from the configuration, and bringing it to the front.
#pragma once

#include "desktop/config/app_config.h"
#include "platform/shell/shell.h"

namespace zarn::desktop {

inline constexpr std::string_view main_window_label = "main";

// The shell's options for a configured window (sizes rounded to whole logical pixels).
platform::shell::WindowOptions window_options_from_config(config::WindowConfig const& window);

// Un-minimises, shows and focuses the window "main" when it exists; each step's failure is
// ignored. UI thread.
void show_main_window(platform::shell::Shell& shell);

}
