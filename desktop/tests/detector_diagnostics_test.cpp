/*
 * Tests a diagnostic pass that probes the microphone, looks at the windows when it is in use, and
 * writes lines giving the length of a matching window's text in place of the text. The free
 * functions for keyword hits and redaction are checked first, then the class on fakes for both
 * probes. Each line goes through a callback into one vector, so the order of lines is part of what
 * is checked. The object counts its passes, which makes the number of pass() calls before an
 * expectation matter.
 */
#include "desktop/detector/diagnostics.h"

#include <gtest/gtest.h>

#include "platform/audio/microphone_use_fake.h"
#include "platform/windows/window_list_fake.h"

namespace zarn::desktop::detector {
namespace {

using platform::windows::TopLevelWindow;

TEST(DetectorDiagnosticsKeywords, HitsNeedAWholeKeywordInTheLowerCasedText)
{
    struct Case {
        std::string exe;
        std::string title;
        bool hit;
    };
    for (auto const& c :
        std::vector<Case> { { "slack", "Team sync", false }, { "slack", "Weekly call", true }, { "ZoOm", "Home", true },
            { "firefox", "Google.com - Search", true }, { "code", "main.cpp", false }, { "chrome", "LOBBY", true } }) {
        SCOPED_TRACE(c.exe + " " + c.title);
        EXPECT_EQ(diagnostics_keyword_hit(c.exe, c.title), c.hit);
    }
    // The count covers the executable, the separator and the title: 10 + 3 + 12 = 25. It counts
    // characters and not bytes, so the five bytes of the next text give 3.
    EXPECT_EQ(redacted("chrome.exe | Meet - Daily"), "<redacted:25>");
    EXPECT_EQ(redacted("\xC3\xA9t\xC3\xA9"), "<redacted:3>");
}

class DetectorDiagnosticsFixture : public ::testing::Test {
protected:
    platform::audio::MicrophoneUseProbeFake microphone;
    platform::windows::WindowListFake windows;
    std::vector<std::string> lines;
    // Members are built in the order they are declared, so the two fakes must stay above the
    // object that takes them.
    DetectorDiagnostics diagnostics { microphone, windows,
        [this](std::string_view line) { lines.emplace_back(line); } };
};

TEST_F(DetectorDiagnosticsFixture, WritesOnlyRedactedHitsWhileTheMicrophoneIsInUse)
{
    windows.set({
        TopLevelWindow { .title = "Meet - Daily", .pid = 7, .exe = "chrome.exe" },           // 25 characters
        TopLevelWindow { .title = "Editor", .pid = 8, .exe = "code" },                       // no hit
        TopLevelWindow { .title = "Waiting for the host to start", .pid = 9, .exe = "zoo" }, // 35 characters
    });
    diagnostics.write_banner();
    diagnostics.pass();
    EXPECT_EQ(windows.scan_count(), 0u) << "an idle microphone costs one probe and nothing else";

    // The idle pass above did not use up a turn: this is the first one counted, number 0, so the
    // permission line can come at once.
    microphone.set({ .any = true, .other = true });
    diagnostics.pass();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "──────── detector diagnostics session start ────────");
    EXPECT_EQ(lines[1], "lobby-probe mic capture: any=true other=true windows=[<redacted:25> ;; <redacted:35>]");
    EXPECT_EQ(lines[2], "lobby-ax SKIPPED: UI inspection permission not granted");
    for (auto const& line : lines)
        EXPECT_EQ(line.find("Meet"), std::string::npos) << line;

    // The permission line comes once per run.
    for (int pass = 0; pass < 4; ++pass)
        diagnostics.pass();
    // Three lines from before plus one probe line for each of the four passes.
    EXPECT_EQ(lines.size(), 7u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "lobby-ax SKIPPED: UI inspection permission not granted"), 1);
}

TEST_F(DetectorDiagnosticsFixture, ThePermissionLineWaitsForAMeetingWindowWithAProcess)
{
    microphone.set({ .any = true, .other = false });
    windows.set({ TopLevelWindow { .title = "Weekly call", .pid = 3, .exe = "slack" } });
    diagnostics.pass(); // pass 0: a hit but no meeting platform
    windows.set({ TopLevelWindow { .title = "Zoom Meeting", .pid = 3, .exe = "zoom" } });
    diagnostics.pass(); // pass 1: not a multiple of 3
    diagnostics.pass(); // pass 2
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "lobby-ax SKIPPED: UI inspection permission not granted"), 0);
    diagnostics.pass(); // pass 3
    EXPECT_EQ(lines.back(), "lobby-ax SKIPPED: UI inspection permission not granted");
    // The executable, the separator and the title make 5 + 3 + 11 = 19 characters.
    EXPECT_EQ(lines.front(), "lobby-probe mic capture: any=true other=false windows=[<redacted:19>]");
}

}
}
