/*
 * Translates a configured window into the options the shell creates it from, and brings the
 * existing main window back into view. The translation touches no window.
 */
#include "desktop/app/main_window.h"

#include <cmath>

namespace zarn::desktop {

namespace {

int logical_pixels(double value)
{
    // Rounds to the nearest whole pixel, halves away from zero, where a plain cast would cut off
    // the fraction: 799.6 gives 800, not 799.
    return static_cast<int>(std::lround(value));
}

}

platform::shell::WindowOptions window_options_from_config(config::WindowConfig const& window)
{
    platform::shell::WindowOptions options;
    options.label = window.label;
    options.page = window.url;
    options.title = window.title;
    options.size = { logical_pixels(window.width), logical_pixels(window.height) };
    // A limit needs both of its sides: a minimum width without a minimum height sets no limit at
    // all. The maximum size and the position follow the same rule.
    if (window.min_width && window.min_height)
        options.min_size
            = platform::shell::LogicalSize { logical_pixels(*window.min_width), logical_pixels(*window.min_height) };
    if (window.max_width && window.max_height)
        options.max_size
            = platform::shell::LogicalSize { logical_pixels(*window.max_width), logical_pixels(*window.max_height) };
    if (window.x && window.y)
        options.position = platform::shell::LogicalPosition { logical_pixels(*window.x), logical_pixels(*window.y) };
    options.is_resizable = window.resizable;
    options.has_decorations = window.decorations;
    options.is_transparent = window.transparent;
    options.is_always_on_top = window.always_on_top;
    // The configuration says what to leave out, the shell option what to include, hence the
    // negation.
    options.is_in_taskbar = !window.skip_taskbar;
    options.takes_focus = window.focus;
    options.is_visible = window.visible;
    options.accepts_file_drops = window.drag_drop_enabled;
    return options;
}

void show_main_window(platform::shell::Shell& shell)
{
    if (!shell.has_window(main_window_label))
        return;
    (void)shell.unminimize_window(main_window_label);
    (void)shell.show_window(main_window_label);
    (void)shell.focus_window(main_window_label);
}

}
