/*
 * Filter texts are parsed into a filter and a list of warnings, and the filter is then probed with
 * targets, levels and messages. A text is a comma-separated list of directives, optionally
 * followed by "/" and a regular expression. The two halves answer separate questions: is_enabled
 * looks at target and level, matches_message at the finished text. Bad input does not make parsing
 * fail; it adds a warning and whatever could be understood stays in force.
 */
#include "common/logging/log_filter.h"

#include <gtest/gtest.h>

namespace zarn::common::logging {
namespace {

struct Probe {
    char const* target;
    LogLevel level;
    bool enabled;
};

// max_level is the most verbose level that any directive in force admits, whatever its target, so
// it is an upper bound and not the answer for a given target.
struct FilterCase {
    char const* filter_text;
    std::vector<Probe> probes;
    LogLevel max_level;
    std::vector<std::string> warnings;
};

constexpr auto client = "zarn_edge_core::ws::client";
constexpr auto recording = "zarn_desktop_lib::recording";

TEST(LoggingLogFilter, DirectivesDecideByLongestPrefix)
{
    using enum LogLevel;
    // The errors-only default holds only when no directive is left. With "zarn_edge_core::ws"
    // alone, other targets lose even their errors. The maximum follows the directives that
    // survive: "info,zarn_edge_core::ws=debug" gives Debug, while a trace directive replaced by a
    // later error one no longer counts and gives Error. In "a=b=c,warn" the first entry is dropped
    // whole, so target "a" falls under the bare warn.
    const FilterCase cases[] = {
        // No directive at all: errors only.
        { "", { { client, Error, true }, { client, Warn, false } }, Error, {} },
        { "info", { { client, Info, true }, { client, Debug, false }, { recording, Info, true } }, Info, {} },
        { "WaRn", { { client, Warn, true }, { client, Info, false } }, Warn, {} },
        // A bare target enables every level of it, and nothing else.
        { "zarn_edge_core::ws",
            { { client, Trace, true }, { "zarn_edge_core::acp", Error, false }, { recording, Error, false } }, Trace,
            {} },
        { "info,zarn_edge_core::ws=debug",
            { { client, Debug, true }, { client, Trace, false }, { recording, Debug, false },
                { recording, Info, true } },
            Debug, {} },
        { "debug,zarn_edge_core=off", { { client, Error, false }, { recording, Debug, true } }, Debug, {} },
        // Plain string prefixes: "zarn_edge" covers "zarn_edge_core"; the longer match wins.
        { "zarn_edge=trace,zarn_edge_core::ws=warn",
            { { client, Warn, true }, { client, Info, false }, { "zarn_edge_core::acp", Trace, true },
                { "zarn_edge_stt::runtime", Trace, true } },
            Trace, {} },
        // A later directive for the same target replaces the earlier one.
        { "info,debug", { { client, Debug, true }, { client, Trace, false } }, Debug, {} },
        { "zarn_desktop_lib=trace,zarn_desktop_lib=error", { { recording, Error, true }, { recording, Warn, false } },
            Error, {} },
        // Entries and levels are trimmed, but not the target before "=": "zarn_desktop_lib " matches
        // no real target.
        { " warn , zarn_desktop_lib = debug ",
            { { recording, Warn, true }, { recording, Info, false }, { "zarn_desktop_lib x", Debug, true } }, Debug,
            {} },
        { "zarn_desktop_lib=", { { recording, Trace, true }, { client, Error, false } }, Trace, {} },
        { "off", { { client, Error, false } }, Off, {} },
        // Bad entries are reported and skipped; the rest stays.
        { "info,zarn_desktop_lib=loud", { { recording, Info, true }, { recording, Debug, false } }, Info,
            { "warning: invalid logging spec 'loud', ignoring it" } },
        { "a=b=c,warn", { { "a", Warn, true }, { "a", Info, false } }, Warn,
            { "warning: invalid logging spec 'a=b=c', ignoring it" } },
        // More than one "/" discards the whole filter text.
        { "debug/x/y", { { client, Error, true }, { client, Warn, false } }, Error,
            { "warning: invalid logging spec 'debug/x/y', ignoring it (too many '/'s)" } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.filter_text);
        auto const parse = LogFilter::parse(entry.filter_text);
        EXPECT_EQ(parse.warnings, entry.warnings);
        EXPECT_EQ(parse.filter.max_level(), entry.max_level);
        // No row leaves a pattern behind, not even the one with slashes, since that text is
        // discarded entirely.
        EXPECT_FALSE(parse.filter.has_message_pattern());
        for (auto const& probe : entry.probes) {
            SCOPED_TRACE(testing::Message() << probe.target << " at " << log_level_name(probe.level));
            EXPECT_EQ(parse.filter.is_enabled(probe.target, probe.level), probe.enabled);
        }
    }
}

TEST(LoggingLogFilter, ARegularExpressionMustMatchSomewhereInTheMessage)
{
    // The group is optional, so "conn closed" matches as well as "connection lost". "connected"
    // fails because neither " lost" nor " closed" follows.
    auto const parse = LogFilter::parse("info,zarn_edge_core=debug/conn(ection)? (lost|closed)");
    ASSERT_TRUE(parse.warnings.empty());
    auto const& filter = parse.filter;
    EXPECT_TRUE(filter.has_message_pattern());
    EXPECT_TRUE(filter.is_enabled(client, LogLevel::Debug));
    EXPECT_TRUE(filter.matches_message("websocket connection lost after 3 s"));
    EXPECT_TRUE(filter.matches_message("conn closed"));
    EXPECT_FALSE(filter.matches_message("connected"));

    // Without a pattern every message passes, so callers need no separate case for it.
    EXPECT_TRUE(LogFilter::parse("info").filter.matches_message("anything"));
}

TEST(LoggingLogFilter, ABadRegularExpressionIsReportedAndIgnored)
{
    auto const parse = LogFilter::parse("debug/(unclosed");
    // The count is asserted, not just expected, because the next line indexes the first warning.
    ASSERT_EQ(parse.warnings.size(), 1u);
    // Only the start is compared, as the text after it depends on the error that the bad
    // expression raised.
    EXPECT_TRUE(parse.warnings[0].starts_with("warning: invalid regex filter - ")) << parse.warnings[0];
    EXPECT_FALSE(parse.filter.has_message_pattern());
    EXPECT_TRUE(parse.filter.matches_message("anything"));
    // The directive before the slash stays in force although the expression was dropped.
    EXPECT_TRUE(parse.filter.is_enabled(client, LogLevel::Debug));
}

TEST(LoggingLogLevel, NamesParseInAnyCase)
{
    struct Case {
        char const* text;
        std::optional<LogLevel> level;
    };
    // Only whole names count: "warning" is not taken as a longer "warn", and a digit is not taken
    // as a level. An unknown name gives nullopt, which is distinct from Off.
    const Case cases[] = {
        { "off", LogLevel::Off },
        { "ERROR", LogLevel::Error },
        { "Warn", LogLevel::Warn },
        { "info", LogLevel::Info },
        { "dEbUg", LogLevel::Debug },
        { "trace", LogLevel::Trace },
        { "warning", std::nullopt },
        { "3", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(parse_log_level(entry.text), entry.level);
    }
}

}
}
