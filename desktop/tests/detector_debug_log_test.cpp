/*
 * Checks the detector's optional debug log: when it is switched on, where its file goes, what a
 * line looks like, and that failing to write does not disturb the caller. Settings come from an
 * injected environment reader, so the process's real variables play no part, and the files are
 * written under temporary folders.
 */
#include "desktop/detector/debug_log.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "testing/temp_folder.h"

namespace zarn::desktop::detector {
namespace {

// The returned reader owns its map, so it can outlive the call. An absent name gives nullopt,
// which differs from a variable set to an empty string.
EnvironmentReader environment_of(std::map<std::string, std::string> values)
{
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto found = values.find(std::string(name));
        if (found == values.end())
            return std::nullopt;
        return found->second;
    };
}

TEST(DetectorDebugSwitch, OnlyTheExactValuesTurnItOn)
{
    for (auto [value, on] :
        std::vector<std::pair<std::string, bool>> { { "true", true }, { "on", true }, { "1", true }, { "TRUE", false },
            { "yes", false }, { " 1", false }, { "on ", false }, { "0", false }, { "", false }, { "\xFF", false } }) {
        SCOPED_TRACE(value);
        EXPECT_EQ(detector_debug_enabled(environment_of({ { "ZARN_DETECTOR_DEBUG", value } })), on);
    }
    EXPECT_FALSE(detector_debug_enabled(environment_of({})));
}

TEST(DetectorDebugLog, FolderUnderAppDataElseTheStateFolder)
{
    // APPDATA wins when several are set, then XDG_STATE_HOME, then ".local/state" under HOME. A
    // relative XDG_STATE_HOME is skipped, not resolved against the working folder. With none of
    // them there is no path at all.
    EXPECT_EQ(
        detector_debug_log_path(environment_of({ { "APPDATA", "/a" }, { "XDG_STATE_HOME", "/s" }, { "HOME", "/h" } })),
        std::filesystem::path("/a/zarn-desktop/detector-debug.log"));
    EXPECT_EQ(detector_debug_log_path(environment_of({ { "XDG_STATE_HOME", "/s" }, { "HOME", "/h" } })),
        std::filesystem::path("/s/zarn-desktop/detector-debug.log"));
    EXPECT_EQ(detector_debug_log_path(environment_of({ { "XDG_STATE_HOME", "relative" }, { "HOME", "/h" } })),
        std::filesystem::path("/h/.local/state/zarn-desktop/detector-debug.log"));
    EXPECT_EQ(detector_debug_log_path(environment_of({})), std::nullopt);
}

TEST(DetectorDebugLog, LinesAreTimedAppendedAndOnlyWrittenWhileOn)
{
    test::TempFolder temp;
    auto const appdata = temp.path().string();
    auto const file = temp.path() / "zarn-desktop" / "detector-debug.log";
    append_detector_debug_log("off", environment_of({ { "APPDATA", appdata }, { "ZARN_DETECTOR_DEBUG", "yes" } }));
    EXPECT_FALSE(std::filesystem::exists(file));

    auto const on = environment_of({ { "APPDATA", appdata }, { "ZARN_DETECTOR_DEBUG", "on" } });
    append_detector_debug_log("[js] hello", on);
    append_detector_debug_log("two\nlines", on);
    std::string const text = test::read_file(file);
    // Matches the whole file, so both entries must be there, in order and with nothing extra. A
    // line break inside a message is kept, and its second line gets no time of its own.
    std::regex const shape(R"(\d\d:\d\d:\d\d\.\d\d\d \[js\] hello\n\d\d:\d\d:\d\d\.\d\d\d two\nlines\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(DetectorDebugLog, FailuresAreSilent)
{
    test::TempFolder temp;
    // An ordinary file used as APPDATA makes it impossible to create the log folder beneath it.
    // The call just has to return without throwing, and so does the next one, which has no folder
    // to use.
    test::write_file(temp.path() / "blocker", "a file where the folder would go");
    append_detector_debug_log(
        "x", environment_of({ { "APPDATA", (temp.path() / "blocker").string() }, { "ZARN_DETECTOR_DEBUG", "1" } }));
    append_detector_debug_log("x", environment_of({ { "ZARN_DETECTOR_DEBUG", "1" } }));
    EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / "blocker"));
}

TEST(DetectorDebugLog, LineFormatHasMillisecondsAndNoTags)
{
    // This instant is 7.125 seconds past a full minute. Hours and minutes stay open in the pattern
    // because they can depend on the time zone, while the seconds do not.
    auto const at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'704'067'207'125));
    auto const line = format_detector_debug_line(at, "msg");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:07\.125 msg\n)"))) << line;
}

}
}
