/*
 * Describes, places, shows and closes the single recorder bar window, which is recognised by its
 * label. The shell is the only record of whether the bar exists; nothing is remembered here. The
 * existence check and the build are separate calls, so they rely on running on the UI thread
 * without another request in between.
 */
#include "desktop/recorder_bar/recorder_bar.h"

#include <cmath>

#include "common/logging/logging.h"

namespace zarn::desktop {

namespace {

auto& log()
{
    return common::logging::logger("zarn_desktop_lib::recorder_bar");
}

}

// Invisible and without a position, because show_recorder_bar places the window before it shows
// it.
platform::shell::WindowOptions recorder_bar_window_options(std::string title)
{
    return platform::shell::WindowOptions {
        .label = std::string(recorder_bar_label),
        .page = std::string(recorder_bar_page),
        .title = std::move(title),
        .size = recorder_bar_size,
        .min_size = std::nullopt,
        .max_size = std::nullopt,
        .position = std::nullopt,
        .is_resizable = false,
        // Without a frame GTK draws no shadow either.
        .has_decorations = false,
        .is_transparent = true,
        .is_always_on_top = true,
        .is_in_taskbar = false,
        .takes_focus = false,
        .is_visible = false,
        .accepts_file_drops = false,
    };
}

platform::shell::LogicalPosition recorder_bar_position(platform::shell::Monitor const& monitor)
{
    // The monitor's height in physical pixels over its scale factor is its logical height.
    double const logical_height = monitor.size.height;
    // For a height of 1080 this is (1080 - 328) * 0.5 = 376; for 1081 it is 376.5, which lround
    // takes to 377. A monitor lower than the bar gives a negative offset.
    double const y = (logical_height - recorder_bar_size.height) * 0.5;
    return { monitor.origin.x, monitor.origin.y + static_cast<int>(std::lround(y)) };
}

bool show_recorder_bar(platform::shell::Shell& shell, std::string const& title)
{
    if (shell.has_window(recorder_bar_label))
        return false;
    if (auto built = shell.create_window(recorder_bar_window_options(title)); !built) {
        ZARN_LOG_ERROR(log(), "recorder_bar: failed to build window: {}", built.error());
        return false;
    }
    // Moving comes before showing, so the bar does not appear elsewhere first. Without a primary
    // monitor the move is skipped and the bar is still shown.
    if (auto monitor = shell.primary_monitor())
        (void)shell.set_window_position(recorder_bar_label, recorder_bar_position(*monitor));
    (void)shell.show_window(recorder_bar_label);
    return true;
}

void hide_recorder_bar(platform::shell::Shell& shell)
{
    if (shell.has_window(recorder_bar_label))
        (void)shell.close_window(recorder_bar_label);
}

}
