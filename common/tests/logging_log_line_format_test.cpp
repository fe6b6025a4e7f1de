/*
 * A log line is built from a time, a level, a target and a message, in plain form or with ANSI
 * colour codes, and these tests fix its exact bytes. A fixed time with a fraction of a second
 * serves the line tests, so they also show that the fraction is left out. The style tests cover
 * the step before formatting: a text setting becomes a style, and the style together with facts
 * about the terminal becomes the colour choice passed to the formatter.
 */
#include "common/logging/log_line_format.h"

#include <gtest/gtest.h>

namespace zarn::common::logging {
namespace {

using namespace std::chrono;

// 2026-12-16T22:26:24.789Z
system_clock::time_point const record_time = sys_days(year(2026) / December / 16) + 22h + 26min + 24s + 789ms;

TEST(LoggingLogLineFormat, PlainLinesPadTheLevelToFive)
{
    struct Case {
        LogLevel level;
        char const* line;
    };
    // Four-letter names get one space of padding before the separating space, so targets start in
    // the same column at every level.
    const Case cases[] = {
        { LogLevel::Error, "[2026-12-16T22:26:24Z ERROR zarn_edge_core::ws::client] lost: reset\n" },
        { LogLevel::Warn, "[2026-12-16T22:26:24Z WARN  zarn_edge_core::ws::client] lost: reset\n" },
        { LogLevel::Info, "[2026-12-16T22:26:24Z INFO  zarn_edge_core::ws::client] lost: reset\n" },
        { LogLevel::Debug, "[2026-12-16T22:26:24Z DEBUG zarn_edge_core::ws::client] lost: reset\n" },
        { LogLevel::Trace, "[2026-12-16T22:26:24Z TRACE zarn_edge_core::ws::client] lost: reset\n" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.line);
        EXPECT_EQ(
            format_log_line(record_time, entry.level, "zarn_edge_core::ws::client", "lost: reset", LineColour::Plain),
            entry.line);
    }
}

TEST(LoggingLogLineFormat, ColouredLinesDimTheBracketsAndColourTheLevel)
{
    // The padding space belongs to the coloured part: "INFO " is written whole and then reset.
    // Error differs from Info in having a bold code before its colour. Each bracket is reset after
    // itself, so the time, target and message keep the terminal's own colour.
    EXPECT_EQ(format_log_line(record_time, LogLevel::Info, "t", "m", LineColour::Ansi),
        "\x1b[0m\x1b[38;5;8m[\x1b[0m2026-12-16T22:26:24Z \x1b[0m\x1b[32mINFO \x1b[0m t\x1b[0m\x1b[38;5;8m]\x1b[0m m\n");
    EXPECT_EQ(format_log_line(record_time, LogLevel::Error, "t", "m", LineColour::Ansi),
        "\x1b[0m\x1b[38;5;8m[\x1b[0m2026-12-16T22:26:24Z \x1b[0m\x1b[1m\x1b[31mERROR\x1b[0m t\x1b[0m\x1b[38;5;8m]\x1b[0m m\n");
}

TEST(LoggingLogLineFormat, TimeStampIsUtcToTheSecond)
{
    // A default time point is the epoch of the system clock, the start of 1970 in UTC.
    EXPECT_EQ(format_log_time(system_clock::time_point {}), "1970-01-01T00:00:00Z");
    // The fraction is cut, not rounded. Rounding 23:59:59.999 up would move this leap day to 1
    // March.
    EXPECT_EQ(
        format_log_time(sys_days(year(2024) / February / 29) + 23h + 59min + 59s + 999ms), "2024-02-29T23:59:59Z");
}

TEST(LoggingLogStyle, OnlyAlwaysAndNeverOverrideAutomatic)
{
    struct Case {
        std::optional<std::string_view> text;
        LogStyle style;
    };
    // The comparison is exact and minds case, so "ALWAYS" counts as any other unknown text. An
    // absent setting behaves like an empty one.
    const Case cases[] = {
        { "always", LogStyle::Always },
        { "never", LogStyle::Never },
        { "auto", LogStyle::Auto },
        { "ALWAYS", LogStyle::Auto },
        { "", LogStyle::Auto },
        { std::nullopt, LogStyle::Auto },
    };
    for (auto const& entry : cases) {
        // The placeholder keeps the absent row apart from the empty one in a failure message.
        SCOPED_TRACE(std::string(entry.text.value_or("(absent)")));
        EXPECT_EQ(parse_log_style(entry.text), entry.style);
    }
}

TEST(LoggingLogStyle, AutomaticColourNeedsAColourTerminal)
{
    struct Case {
        char const* name;
        LogStyle style;
        bool is_terminal;
        std::optional<std::string> term;
        bool no_color;
        LineColour colour;
    };
    // In the first row everything but the style speaks against colour, and in the second
    // everything but the style speaks for it, so the style alone must decide. The automatic rows
    // then start from a case with colour and take away one condition at a time.
    const Case cases[] = {
        { "always, piped", LogStyle::Always, false, std::nullopt, true, LineColour::Ansi },
        { "never, terminal", LogStyle::Never, true, "xterm-256color", false, LineColour::Plain },
        { "auto, terminal", LogStyle::Auto, true, "xterm-256color", false, LineColour::Ansi },
        { "auto, piped", LogStyle::Auto, false, "xterm-256color", false, LineColour::Plain },
        { "auto, dumb terminal", LogStyle::Auto, true, "dumb", false, LineColour::Plain },
        { "auto, no TERM", LogStyle::Auto, true, std::nullopt, false, LineColour::Plain },
        { "auto, NO_COLOR", LogStyle::Auto, true, "xterm", true, LineColour::Plain },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(choose_line_colour(entry.style, entry.is_terminal, entry.term, entry.no_color), entry.colour);
    }
}

}
}
