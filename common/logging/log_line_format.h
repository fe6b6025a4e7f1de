// The line a log record is written as, on standard error:
//
//     [2026-12-16T22:26:24Z INFO  zarn_edge_core::ws::client] message
//
// UTC time stamp to the second, the level name padded to five characters, the target, the message,
// and a line end. With colour, the brackets are dimmed and the level coloured (ERROR bold red, WARN
// yellow, INFO green, DEBUG blue, TRACE cyan) with plain ANSI escapes.
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging/log_level.h"

namespace zarn::common::logging {

enum class LineColour {
    Plain,
    Ansi,
};

// The value of the log-style variable: "always", "never", anything else (or nothing) is automatic.
enum class LogStyle {
    Auto,
    Always,
    Never,
};

LogStyle parse_log_style(std::optional<std::string_view> text);

// Automatic colour is used when standard error is a terminal, TERM is set and not "dumb", and
// NO_COLOR is not set.
LineColour choose_line_colour(
    LogStyle style, bool stderr_is_terminal, std::optional<std::string> const& term, bool no_color_is_set);

// "2026-12-16T22:26:24Z"
std::string format_log_time(std::chrono::system_clock::time_point time);

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
    std::string_view message, LineColour colour);

}
