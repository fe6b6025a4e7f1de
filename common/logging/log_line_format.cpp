/*
 * Builds the text of one log line and decides whether it carries ANSI colour. The style text and
 * the terminal facts are reduced to a LineColour first, and format_log_line() then only looks at
 * that. Everything works from its arguments, with no environment or clock read here.
 */
#include "common/logging/log_line_format.h"

#include <ctime>
#include <fmt/format.h>

namespace zarn::common::logging {

namespace {

// Each styled piece starts from a reset and ends with one, so that nothing leaks into the message.
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dimmed = "\x1b[0m\x1b[38;5;8m";

std::string_view level_style(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "\x1b[0m\x1b[1m\x1b[31m";
    case LogLevel::Warn:
        return "\x1b[0m\x1b[33m";
    case LogLevel::Info:
        return "\x1b[0m\x1b[32m";
    case LogLevel::Debug:
        return "\x1b[0m\x1b[34m";
    case LogLevel::Trace:
        return "\x1b[0m\x1b[36m";
    case LogLevel::Off:
        break;
    }
    return reset;
}

}

// An absent text compares unequal to both words and so falls through to Auto. The comparison is
// case-sensitive.
LogStyle parse_log_style(std::optional<std::string_view> text)
{
    if (text == "always")
        return LogStyle::Always;
    if (text == "never")
        return LogStyle::Never;
    return LogStyle::Auto;
}

LineColour choose_line_colour(
    LogStyle style, bool stderr_is_terminal, std::optional<std::string> const& term, bool no_color_is_set)
{
    switch (style) {
    case LogStyle::Always:
        return LineColour::Ansi;
    case LogStyle::Never:
        return LineColour::Plain;
    case LogStyle::Auto:
        break;
    }
    // These conditions count only for Auto; Always and Never have returned above.
    bool const terminal_supports_colour = term && *term != "dumb" && !no_color_is_set;
    return stderr_is_terminal && terminal_supports_colour ? LineColour::Ansi : LineColour::Plain;
}

std::string format_log_time(std::chrono::system_clock::time_point time)
{
    // floor rounds towards the past even before 1970: half a second before the epoch becomes -1
    // and prints as 23:59:59, where truncation would give 0.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    std::time_t const as_time_t = static_cast<std::time_t>(seconds);
    std::tm parts {};
    ::gmtime_r(&as_time_t, &parts);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
        parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
    std::string_view message, LineColour colour)
{
    auto const timestamp = format_log_time(time);
    auto const name = log_level_name(level);
    if (colour == LineColour::Plain)
        return fmt::format("[{} {:<5} {}] {}\n", timestamp, name, target, message);
    // The padding applies to the name alone, inside the colour escapes, so their invisible bytes
    // do not count towards the width of five.
    return fmt::format("{}[{}{} {}{:<5}{} {}{}]{} {}\n", dimmed, reset, timestamp, level_style(level), name, reset,
        target, dimmed, reset, message);
}

}
