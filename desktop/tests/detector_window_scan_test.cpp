/*
 * Tests the path from raw window titles to a meeting event. Titles are cleaned of recording and
 * speaker markers, a list of rules matches executable and title to a platform, and the scan
 * returns the first window that matches. The snapshot puts the microphone in front of this: while
 * it is idle no window is scanned. Window and microphone data come from fakes, and the resulting
 * JSON is compared as text, which fixes its key order.
 */
#include "desktop/detector/window_scan.h"

#include <gtest/gtest.h>

#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "platform/audio/microphone_use_fake.h"
#include "platform/windows/window_list_fake.h"

namespace zarn::desktop::detector {
namespace {

using platform::windows::TopLevelWindow;

// Markers are removed before the trim: a red circle, a space and Jitsi first become a space and
// Jitsi, and the trim then takes the space. In the other order it would remain.
TEST(DetectorTitleCleaning, MarkersGoAndUnicodeWhiteSpaceIsTrimmed)
{
    struct Case {
        std::string raw;
        std::string cleaned;
    };
    // A hex escape takes in every hex digit that follows it, so a literal is split where the next
    // letter is one: unbroken, the d of dle would join the escape before it.
    std::vector<Case> const cases = {
        { "\xF0\x9F\x94\xB4 Jitsi", "Jitsi" },                                      // U+1F534 then a space
        { "\xF0\x9F\x94\x87\xF0\x9F\x94\x88\xF0\x9F\x94\x89\xF0\x9F\x94\x8A", "" }, // the four speakers
        { "\xE2\x97\x8F Rec \xF0\x9F\x8E\xA5\xF0\x9F\x93\xB9", "Rec" },             // U+25CF, U+1F3A5, U+1F4F9
        { "\xC2\xA0\xE3\x80\x80Zoom Meeting\xE2\x80\xA8\t", "Zoom Meeting" },       // NBSP, ideographic space, LS
        { "Mid\xF0\x9F\x94\xB4"
          "dle",
            "Middle" }, // a marker inside goes too
        { "\xE2\x80\x8B"
          "x",
            "\xE2\x80\x8B"
            "x" },                                            // ZERO WIDTH SPACE is not White_Space
        { "\xF0\x9F\x94\xB5 blue", "\xF0\x9F\x94\xB5 blue" }, // U+1F535 is no marker
        { "a b", "a b" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(clean_window_title(c.raw), c.cleaned);
    }
}

TEST(DetectorPlatformRules, FirstRuleThatHoldsNamesThePlatform)
{
    struct Case {
        std::string exe;
        std::string title;
        std::optional<std::string> platform;
    };
    // The Google Meet rule wants a hyphen or en dash with a space on both sides, so the title that
    // stops at the hyphen fails. Zoom needs both the executable, in any letter case, and the exact
    // words in the title. Microsoft Teams and Webex accept either of the two but keep to the
    // letter case.
    std::vector<Case> const cases = {
        { "firefox", "Meet - Weekly sync", "Google Meet" },
        { "", "Meet \xE2\x80\x93 abc-defg-hij", "Google Meet" },
        { "zoom", "Meet - Zoom Meeting", "Google Meet" }, // rule 1 comes first
        { "chrome", "Meet-Weekly", std::nullopt },
        { "chrome", "meet - weekly", std::nullopt },
        { "chrome", "Meet - ", "Google Meet" },
        { "chrome", "Meet -", std::nullopt },
        { "zoom", "Zoom Meeting", "Zoom" },
        { "ZoomLauncher", "Zoom Meeting 40-Minutes", "Zoom" },
        { "\xC3\x9CZOOM", "Zoom Meeting", "Zoom" },  // any letter case, Unicode text
        { "firefox", "Zoom Meeting", std::nullopt }, // the title alone is not enough
        { "zoom", "zoom meeting", std::nullopt },
        { "chromium", "Chat | Microsoft Teams", "Microsoft Teams" },
        { "Microsoft Teams", "Calendar", "Microsoft Teams" },
        { "teams", "microsoft teams", std::nullopt },
        { "Webex", "Home", "Webex" },
        { "chrome", "Cisco Webex Meeting", "Webex" },
        { "webex", "my webex room", std::nullopt }, // case-sensitive both ways
        { "firefox", "Jitsi", "Jitsi Meet" },
        { "Jitsi", "Room", std::nullopt }, // rule 5 looks at the title only
        { "zoom", "Team sync", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.exe + " | " + c.title);
        EXPECT_EQ(match_meeting_platform(c.exe, c.title), c.platform);
    }
}

TEST(DetectorUnicodeLower, MapsBeyondAscii)
{
    EXPECT_EQ(unicode_lower("ZOOM"), "zoom");
    EXPECT_EQ(unicode_lower("\xC3\x9C"
                            "BER"),
        "\xC3\xBC"
        "ber");                                         // Ü
    // The one bad byte grows to three, so the result can be longer than the input.
    EXPECT_EQ(unicode_lower("a\xFF"), "a\xEF\xBF\xBD"); // invalid bytes become U+FFFD
}

TEST(DetectorWindowScan, ListsCleanedTitlesAndTheFrontmostMeetingWins)
{
    platform::windows::WindowListFake windows;
    // Two of these windows match. Jitsi wins since it stands before Meet in the list, even without
    // a process or an executable, because its rule reads the title.
    windows.set({
        TopLevelWindow { .title = "Terminal", .pid = 10, .exe = "xterm" },
        TopLevelWindow { .title = "", .pid = 11, .exe = "zoom" },
        TopLevelWindow { .title = "\xF0\x9F\x94\xB4 Jitsi ", .pid = std::nullopt, .exe = "" },
        TopLevelWindow { .title = "Meet - Daily", .pid = 12, .exe = "chrome" },
    });
    auto const listed = list_visible_windows(windows);
    ASSERT_EQ(listed.size(), 3u) << "a window with an empty raw title is left out";
    EXPECT_EQ(listed[1], (WindowInfo { .exe = "", .title = "Jitsi", .pid = std::nullopt }));
    EXPECT_EQ(scan_meeting_windows(windows), (MeetingWindow { .platform = "Jitsi Meet", .title = "Jitsi" }));
}

TEST(DetectorWindowScan, AMarkerOnlyTitleMatchesByExecutableWithThePlatformAsTitle)
{
    platform::windows::WindowListFake windows;
    // The raw title is not empty, so the window stays in the list although cleaning leaves
    // nothing. The executable then decides, and the platform's name stands in for the title.
    windows.set({ TopLevelWindow { .title = "\xF0\x9F\x94\x8A", .pid = 3, .exe = "Microsoft Teams" } });
    EXPECT_EQ(
        scan_meeting_windows(windows), (MeetingWindow { .platform = "Microsoft Teams", .title = "Microsoft Teams" }));
    windows.set({ TopLevelWindow { .title = "Editor", .pid = 3, .exe = "code" } });
    EXPECT_EQ(scan_meeting_windows(windows), std::nullopt);
}

TEST(DetectorSnapshot, IdleMicrophoneSkipsTheScanAndTheJsonKeepsItsOrder)
{
    platform::audio::MicrophoneUseProbeFake microphone;
    platform::windows::WindowListFake windows;
    windows.set({ TopLevelWindow { .title = "Zoom Meeting", .pid = 5, .exe = "zoom" } });

    // The fake starts idle. The window set above would match, so an empty event shows that the
    // microphone is asked first.
    auto const idle = take_detector_snapshot(microphone, windows);
    EXPECT_EQ(idle, MeetingEvent {});
    EXPECT_EQ(windows.scan_count(), 0u);
    EXPECT_EQ(common::json::write(serialize_meeting_event(idle)), R"({"active":false,"platform":null,"title":null})");

    microphone.set({ .any = true, .other = true });
    auto const meeting = take_detector_snapshot(microphone, windows);
    EXPECT_EQ(common::json::write(serialize_meeting_event(meeting)),
        R"({"active":true,"platform":"Zoom","title":"Zoom Meeting"})");

    windows.set({});
    // The active field follows the microphone alone: with no windows it stays true while platform
    // and title are null.
    EXPECT_EQ(common::json::write(serialize_meeting_event(take_detector_snapshot(microphone, windows))),
        R"({"active":true,"platform":null,"title":null})");
}

}
}
