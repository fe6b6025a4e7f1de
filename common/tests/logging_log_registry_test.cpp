/*
 * A registry is installed with settings whose environment, clock, terminal check and error output
 * are all replaced, so each test can compare the complete output with literal text. Records pass
 * from a macro or a direct log call through the logger's level check, are formatted, are tested
 * against the optional message pattern, and end in the captured output. Loggers may be obtained
 * before or after install, but only the first install on a registry takes effect. The last test
 * uses the free logger function instead of a registry of its own.
 */
#include "common/logging/log_registry.h"

#include <gtest/gtest.h>
#include <map>
#include <thread>

#include "common/logging/logging.h"

namespace zarn::common::logging {
namespace {

using namespace std::chrono;

// A registry with captured standard error, a fixed clock, and the given environment.
class LoggingLogRegistry : public ::testing::Test {
protected:
    LoggingSettings settings(std::map<std::string, std::string, std::less<>> environment, bool is_terminal = false)
    {
        LoggingSettings settings;
        // The map is moved into the closure, so lookups do not depend on the caller's copy. Its
        // transparent comparison lets find take a string_view without building a string. A missing
        // name gives nullopt, which is distinct from a variable set to an empty text.
        settings.environment
            = [environment = std::move(environment)](std::string_view name) -> std::optional<std::string> {
            auto found = environment.find(name);
            if (found == environment.end())
                return std::nullopt;
            return found->second;
        };
        // The closure refers to the fixture, so settings must not be used after the test object is
        // gone. The lock is needed because records can arrive from several threads.
        settings.write_stderr = [this](std::string_view text) {
            std::lock_guard lock(output_mutex_);
            output_ += text;
        };
        settings.stderr_is_terminal = [is_terminal] { return is_terminal; };
        settings.now = [] { return sys_days(year(2026) / December / 16) + 22h + 26min + 24s; };
        return settings;
    }

    std::string output()
    {
        // The text is copied under the lock, so the caller can examine it while other threads
        // still write.
        std::lock_guard lock(output_mutex_);
        return output_;
    }

    LogRegistry registry_;
    std::mutex output_mutex_;
    std::string output_;
};

TEST_F(LoggingLogRegistry, WritesTheFilteredRecordsInTheLineFormat)
{
    // With no ZARN_LOG in the environment, info records pass and debug ones do not. This differs
    // from parsing an empty filter text, which leaves errors only.
    ASSERT_TRUE(registry_.install(settings({})));
    auto& client = registry_.logger("zarn_edge_core::ws::client");

    ZARN_LOG_INFO(client, "connected to {} in {} ms", "cloud", 42);
    ZARN_LOG_DEBUG(client, "not with the default filter");
    client.log(LogLevel::Error, "closed: {}", "reset");

    EXPECT_EQ(output(),
        "[2026-12-16T22:26:24Z INFO  zarn_edge_core::ws::client] connected to cloud in 42 ms\n"
        "[2026-12-16T22:26:24Z ERROR zarn_edge_core::ws::client] closed: reset\n");
}

TEST_F(LoggingLogRegistry, LoggersMadeBeforeInstallWriteNothingThenFollowTheFilter)
{
    // The reference is kept across install on purpose: the logger must stay at its address and
    // take on the new filter there, since callers may hold such references for long.
    auto& early = registry_.logger("zarn_desktop_lib::recording");
    ZARN_LOG_ERROR(early, "before install");
    EXPECT_FALSE(early.is_enabled(LogLevel::Error));

    ASSERT_TRUE(registry_.install(settings({ { "ZARN_LOG", "warn,zarn_desktop_lib=debug" } })));
    auto& late = registry_.logger("zarn_edge_core::acp");

    // Asking again after install must return the same object and not a second logger with its own
    // level.
    EXPECT_EQ(&registry_.logger("zarn_desktop_lib::recording"), &early);
    EXPECT_TRUE(early.is_enabled(LogLevel::Debug));
    EXPECT_FALSE(early.is_enabled(LogLevel::Trace));
    EXPECT_TRUE(late.is_enabled(LogLevel::Warn));
    EXPECT_FALSE(late.is_enabled(LogLevel::Info));

    ZARN_LOG_DEBUG(early, "early debug");
    ZARN_LOG_INFO(late, "policy line");
    ZARN_LOG_WARN(late, "late warning");
    EXPECT_EQ(output(),
        "[2026-12-16T22:26:24Z DEBUG zarn_desktop_lib::recording] early debug\n"
        "[2026-12-16T22:26:24Z WARN  zarn_edge_core::acp] late warning\n");
}

TEST_F(LoggingLogRegistry, TheRegularExpressionSeesTheFormattedMessage)
{
    // The pattern needs digits, so it can match "upload 7 done" but not the unformatted "upload {}
    // done". The second record fails on its ending and the third on "x".
    ASSERT_TRUE(registry_.install(settings({ { "ZARN_LOG", "info/upload \\d+ done" } })));
    auto& log = registry_.logger("zarn_desktop_lib::upload");

    ZARN_LOG_INFO(log, "upload {} done", 7);
    ZARN_LOG_INFO(log, "upload {} failed", 8);
    ZARN_LOG_INFO(log, "upload {} done", "x");

    EXPECT_EQ(output(), "[2026-12-16T22:26:24Z INFO  zarn_desktop_lib::upload] upload 7 done\n");
}

TEST_F(LoggingLogRegistry, FilterWarningsGoToStandardErrorAndTheRestStays)
{
    ASSERT_TRUE(registry_.install(settings({ { "ZARN_LOG", "debug,x=y=z" } })));
    auto& log = registry_.logger("t");
    ZARN_LOG_DEBUG(log, "still debug");
    // The warning is written during install, ahead of any record, and has no time or level in
    // front.
    EXPECT_EQ(output(),
        "warning: invalid logging spec 'x=y=z', ignoring it\n"
        "[2026-12-16T22:26:24Z DEBUG t] still debug\n");
}

TEST_F(LoggingLogRegistry, OnlyTheFirstInstallCounts)
{
    ASSERT_TRUE(registry_.install(settings({ { "ZARN_LOG", "warn" } })));

    std::string second_output;
    // Each setting would show if it took hold: trace would let the info record through, and the
    // style would put colour codes into the warning.
    auto second = settings({ { "ZARN_LOG", "trace,bad=level" }, { "ZARN_LOG_STYLE", "always" } });
    // A separate output shows which settings the registry uses; records that followed the second
    // install would land here.
    second.write_stderr = [&](std::string_view text) { second_output += text; };
    EXPECT_FALSE(registry_.install(second));
    // Its filter text was read, so its warning shows; nothing else changes.
    EXPECT_EQ(second_output, "warning: invalid logging spec 'level', ignoring it\n");

    auto& log = registry_.logger("t");
    ZARN_LOG_INFO(log, "not at warn");
    ZARN_LOG_WARN(log, "plain warning");
    EXPECT_EQ(output(), "[2026-12-16T22:26:24Z WARN  t] plain warning\n");
    EXPECT_EQ(second_output, "warning: invalid logging spec 'level', ignoring it\n");
}

TEST_F(LoggingLogRegistry, ColourFollowsTheStyleVariable)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string, std::less<>> environment;
        bool is_terminal;
        bool coloured;
    };
    const Case cases[] = {
        { "always into a pipe", { { "ZARN_LOG_STYLE", "always" } }, false, true },
        { "never on a terminal", { { "ZARN_LOG_STYLE", "never" }, { "TERM", "xterm" } }, true, false },
        { "other value on a terminal", { { "ZARN_LOG_STYLE", "yes" }, { "TERM", "xterm" } }, true, true },
        { "absent, into a pipe", { { "TERM", "xterm" } }, false, false },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each row needs a fresh registry, as a second install on the same one would be refused.
        // The captured output is shared by the rows and is emptied for the same reason.
        LogRegistry registry;
        output_.clear();
        ASSERT_TRUE(registry.install(settings(entry.environment, entry.is_terminal)));
        ZARN_LOG_WARN(registry.logger("t"), "m");
        // The escape character appears only in coloured lines, so finding one is enough. "yes" is
        // no known style and falls back to automatic, which gives colour on a terminal with TERM
        // set.
        EXPECT_EQ(output().find('\x1b') != std::string::npos, entry.coloured) << output();
    }
}

TEST_F(LoggingLogRegistry, DisabledRecordsDoNotEvaluateTheirArguments)
{
    ASSERT_TRUE(registry_.install(settings({ { "ZARN_LOG", "info" } })));
    auto& log = registry_.logger("t");
    int evaluations = 0;
    auto const expensive = [&] { return ++evaluations; };

    // The macro has to test the level before it evaluates the arguments. An ordinary function call
    // would have run the lambda first and raised the count to 1.
    ZARN_LOG_DEBUG(log, "{}", expensive());
    EXPECT_EQ(evaluations, 0);
    ZARN_LOG_INFO(log, "{}", expensive());
    EXPECT_EQ(evaluations, 1);
}

TEST_F(LoggingLogRegistry, LinesFromManyThreadsStayWhole)
{
    ASSERT_TRUE(registry_.install(settings({})));
    constexpr int thread_count = 4;
    constexpr int records_per_thread = 200;
    std::vector<std::thread> threads;
    for (int index = 0; index < thread_count; ++index) {
        threads.emplace_back([this, index] {
            // The lookup happens inside the thread, so loggers are also created while other
            // threads create and use theirs.
            auto& log = registry_.logger(fmt::format("thread::{}", index));
            for (int record = 0; record < records_per_thread; ++record)
                ZARN_LOG_INFO(log, "record {} of thread {}", record, index);
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto const text = output();
    std::size_t lines = 0;
    // Each piece up to a newline must start with the full prefix. Two records mixed together would
    // break a prefix or leave the wrong number of lines, which should be 4 times 200, or 800. The
    // order of the threads is left open.
    for (std::size_t start = 0; start < text.size();) {
        auto const end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        auto const line = std::string_view(text).substr(start, end - start);
        EXPECT_TRUE(line.starts_with("[2026-12-16T22:26:24Z INFO  thread::")) << line;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(thread_count * records_per_thread));
}

TEST(LoggingProcessLogger, TheSameTargetGivesTheSameLogger)
{
    // No install is made here, so the test depends on identity and target name alone and not on
    // any filter or output.
    auto& first = logger("zarn_common::tests::logging");
    auto& second = logger("zarn_common::tests::logging");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.target(), "zarn_common::tests::logging");
    EXPECT_NE(&logger("zarn_common::tests::other"), &first);
}

}
}
