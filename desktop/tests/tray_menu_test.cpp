/*
 * Tests the tray's logic without a shell. JSON text is parsed into a TrayModel, build_tray_menu
 * turns the model into entries, and lines() flattens those to strings, so a whole menu is compared
 * in one step and a failure prints readably. The texts come from a lookup function handed to
 * build_tray_menu, which lets the same model be shown in English, in French or as bare keys. The
 * remaining tests check which icon a model selects, the exact errors of parse_tray_model, and
 * single pixels of the images.
 */
#include "desktop/tray/tray_menu.h"

#include <gtest/gtest.h>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"

namespace zarn::desktop {
namespace {

using platform::shell::TrayMenu;
using platform::shell::TrayMenuEntryKind;

// One line per entry: "-" for a separator, otherwise the kind, the id, the text in quotes, then
// "off" for a disabled entry, "[x]"/"[ ]" for a check entry and "icon" when it has one.
std::vector<std::string> lines(TrayMenu const& menu)
{
    std::vector<std::string> out;
    for (auto const& entry : menu) {
        // A separator is reduced to "-" whatever its other fields hold, so the expected lists need
        // no id or text for it.
        if (entry.kind == TrayMenuEntryKind::Separator) {
            out.push_back("-");
            continue;
        }
        std::string line = entry.id + " '" + entry.text + "'";
        // The suffixes are appended in a fixed order: "off", then the check mark, then "icon". A
        // disabled header with an image thus reads "tray.upcoming_header 'Upcoming meetings today'
        // off icon", and expected strings must keep that order.
        if (!entry.is_enabled)
            line += " off";
        if (entry.kind == TrayMenuEntryKind::Check)
            line += entry.is_checked ? " [x]" : " [ ]";
        if (entry.icon)
            line += " icon";
        out.push_back(line);
    }
    return out;
}

// A refused model is recorded as a failure with its error text and replaced by a default
// TrayModel, so the calling test goes on to its own checks.
TrayModel model_of(std::string_view json)
{
    auto value = common::json::parse(json);
    EXPECT_TRUE(value) << value.error().to_string();
    auto model = parse_tray_model(*value);
    EXPECT_TRUE(model) << model.error();
    return model.value_or(TrayModel {});
}

// The tail of each English menu expected here. The empty model gives exactly these three entries,
// with no separator before them.
std::vector<std::string> const fixed_entries { "tray.checkupdates 'Check for updates'",
    "tray.toggle 'Show / hide window'", "tray.quit 'Quit'" };

// Takes the head by value so that it can be extended in place. The separator in front of the fixed
// entries is not added here: a head that needs one must end with "-", as { link entry, "-" } does
// to give five lines.
std::vector<std::string> with_fixed(std::vector<std::string> head)
{
    head.insert(head.end(), fixed_entries.begin(), fixed_entries.end());
    return head;
}

class TrayMenuLayout : public ::testing::Test {
protected:
    std::vector<std::string> layout(std::string_view json)
    {
        // The menu is a temporary, but lines() returns its own strings, so nothing in the result
        // refers back to it.
        return lines(build_tray_menu(
            model_of(json), [this](std::string_view key) { return strings_.text(key); }, "QzX"));
    }

    // The last argument selects the language: false gives the English texts expected in this file,
    // true the French ones.
    NativeStrings strings_ = NativeStrings::load(english_native_texts(), french_native_texts(), false);
};

TEST_F(TrayMenuLayout, EachModelGivesItsEntriesInOrder)
{
    struct Case {
        std::string_view name;
        std::string_view model;
        std::vector<std::string> expected;
    };
    // Each case isolates one rule. The signed-out model has an upcoming meeting that must not be
    // listed, since without "authenticated" just the link entry joins the fixed ones. "autopilot"
    // has three states: true is a checked entry, false an unchecked one, and null or a missing
    // member gives no auto-record entry at all. The full model fixes the order of the groups and
    // shows that the empty label appears even beside upcoming meetings.
    std::vector<Case> const cases {
        { "empty model", "{}", fixed_entries },
        { "signed out with a recording to link", R"({"pendingLink": true, "upcoming": ["9:00 Standup"]})",
            with_fixed({ "tray.linkrecording 'Open the app to link your recording'", "-" }) },
        { "signed in, nothing scheduled", R"({"authenticated": true})",
            with_fixed({ "tray.eventnames 'Show calendar event names in the menu bar' [ ]", "-",
                "tray.autopilot 'Manually launch QzX VadoDurev'", "-" }) },
        { "everything, while recording",
            R"({"authenticated": true, "recording": true, "showEventNames": true, "menubarTitle": "Standup in 5 min",
                "nextMeeting": {"title": "Standup", "timeLabel": "9:00 – 9:15", "joinLabel": "Join Zoom",
                                "joinUrl": "https://zoom.example/j/1", "joinPlatform": "zoom"},
                "upcoming": ["10:00 Review", "14:00 Planning"], "people": ["ada@example.com"],
                "emptyLabel": "No more meetings today", "pendingLink": true, "autopilot": true})",
            with_fixed({ "tray.linkrecording 'Open the app to link your recording'", "-",
                "tray.meeting_title 'Standup'", "tray.meeting_time '9:00 – 9:15' off", "tray.join 'Join Zoom' icon",
                "-", "tray.upcoming_header 'Upcoming meetings today' off icon", "tray.upcoming.0 '10:00 Review'",
                "tray.upcoming.1 '14:00 Planning'", "-", "tray.empty 'No more meetings today' off", "-",
                "tray.eventnames 'Show calendar event names in the menu bar' [x]", "-",
                "tray.people_header 'People you'll meet today' off icon", "tray.attendee.0 'ada@example.com'", "-",
                "tray.autopilot_enabled 'VadoDurev (auto-record)' [x]", "tray.autopilot 'QzX is taking notes…'",
                "-" }) },
        { "a join label without an address: no join entry, the separator stays",
            R"({"authenticated": true, "nextMeeting": {"title": "T", "timeLabel": "L", "joinLabel": "Join"}})",
            with_fixed({ "tray.meeting_title 'T'", "tray.meeting_time 'L' off", "-",
                "tray.eventnames 'Show calendar event names in the menu bar' [ ]", "-",
                "tray.autopilot 'Manually launch QzX VadoDurev'", "-" }) },
        { "an unknown platform, and a known one in other case: no icon",
            R"({"authenticated": true, "nextMeeting": {"title": "T", "timeLabel": "L", "joinLabel": "Join",
                "joinUrl": "https://x.example", "joinPlatform": "Zoom"}})",
            with_fixed({ "tray.meeting_title 'T'", "tray.meeting_time 'L' off", "tray.join 'Join'", "-",
                "tray.eventnames 'Show calendar event names in the menu bar' [ ]", "-",
                "tray.autopilot 'Manually launch QzX VadoDurev'", "-" }) },
        { "auto-record off is an unchecked entry", R"({"authenticated": true, "autopilot": false})",
            with_fixed({ "tray.eventnames 'Show calendar event names in the menu bar' [ ]", "-",
                "tray.autopilot_enabled 'VadoDurev (auto-record)' [ ]",
                "tray.autopilot 'Manually launch QzX VadoDurev'", "-" }) },
        { "auto-record null is no entry", R"({"authenticated": true, "autopilot": null})",
            with_fixed({ "tray.eventnames 'Show calendar event names in the menu bar' [ ]", "-",
                "tray.autopilot 'Manually launch QzX VadoDurev'", "-" }) },
        { "texts with underscores stay as they are", R"({"authenticated": true, "upcoming": ["__init__ review"]})",
            with_fixed({ "tray.upcoming_header 'Upcoming meetings today' off icon", "tray.upcoming.0 '__init__ review'",
                "-", "tray.eventnames 'Show calendar event names in the menu bar' [ ]", "-",
                "tray.autopilot 'Manually launch QzX VadoDurev'", "-" }) },
    };
    // A failed case does not stop the loop, so one run reports each broken case by its name.
    for (auto const& c : cases)
        EXPECT_EQ(layout(c.model), c.expected) << c.name;
}

TEST_F(TrayMenuLayout, JoinIconsAreThoseOfTheThreeKnownPlatforms)
{
    for (std::string_view platform : { "teams", "zoom", "meet" }) {
        auto model = model_of(
            R"({"authenticated": true, "nextMeeting": {"title": "T", "timeLabel": "L", "joinLabel": "J", "joinUrl": "u"}})");
        // The platform is set on the parsed model instead of in the JSON. This relies on the text
        // above containing "nextMeeting", because next_meeting is dereferenced.
        model.next_meeting->join_platform = std::string(platform);
        // The lookup returns the key itself, which keeps this test independent of the text tables.
        auto menu = build_tray_menu(
            model, [](std::string_view key) { return std::string(key); }, "QzX");
        // With no pending link the meeting's group comes first: index 0 is the title, 1 the time
        // and 2 the join entry. The fatal check stops the test if that order changes, before an
        // icon is read from the wrong entry.
        ASSERT_EQ(menu[2].id, "tray.join");
        EXPECT_EQ(menu[2].icon, join_icon(platform)) << platform;
        // Needed beside the comparison above, since two null icons would also be equal.
        EXPECT_NE(menu[2].icon, nullptr) << platform;
    }
    // An unknown platform gives null, not a general image, and two known ones must differ, which a
    // single shared image would fail.
    EXPECT_EQ(join_icon("webex"), nullptr);
    EXPECT_NE(join_icon("teams"), join_icon("zoom"));
}

TEST_F(TrayMenuLayout, FrenchTextsFillTheSameEntries)
{
    // Both tables are passed as in the English setup; just the flag changes.
    auto const french = NativeStrings::load(english_native_texts(), french_native_texts(), true);
    auto menu = build_tray_menu(
        model_of(R"({"authenticated": true, "recording": true})"),
        [&](std::string_view key) { return french.text(key); }, "QzX");
    // The ids match those of the English menu and only the texts differ, so code that handles
    // clicks by id does not depend on the language.
    EXPECT_EQ(lines(menu),
        (std::vector<std::string> {
            "tray.eventnames 'Afficher les noms des événements du calendrier dans la barre de menu' [ ]", "-",
            "tray.autopilot 'QzX prend des notes…'", "-", "tray.checkupdates 'Vérifier les mises à jour'",
            "tray.toggle 'Afficher / masquer la fenêtre'", "tray.quit 'Quitter'" }));
    EXPECT_EQ(menu.back().text, "Quitter");
}

TEST(TrayMenuIcon, RecordingWinsOverALinkWhichWinsOverIdle)
{
    struct Case {
        bool recording;
        bool pending_link;
        TrayIconKind expected;
    };
    // The full truth table of the two flags. The last row is the one that settles precedence: with
    // both set, the result is Recording and not Link.
    for (auto const& c : { Case { false, false, TrayIconKind::Idle }, Case { false, true, TrayIconKind::Link },
             Case { true, false, TrayIconKind::Recording }, Case { true, true, TrayIconKind::Recording } }) {
        TrayModel model;
        model.recording = c.recording;
        model.pending_link = c.pending_link;
        // The flags are printed as digits, so "10" in a failure means recording without a pending
        // link.
        EXPECT_EQ(tray_icon_for(model), c.expected) << c.recording << c.pending_link;
    }
}

TEST(TrayMenuModel, MissingMembersTakeDefaultsAndOthersAreIgnored)
{
    // Covers an unknown member, which is skipped, and null for a title and a meeting, which counts
    // as missing. Null is not accepted everywhere: the next test has "recording": null refused.
    auto model = model_of(R"({"somethingElse": 1, "menubarTitle": null, "nextMeeting": null, "emptyLabel": "None"})");
    // Comparing the whole model with a default one that differs in a single field also catches a
    // member that was changed by mistake.
    TrayModel expected;
    expected.empty_label = "None";
    EXPECT_EQ(model, expected);
}

TEST(TrayMenuModel, AModelThatDoesNotFitIsRefusedWithTheReadersText)
{
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // The texts are matched exactly, backquotes included. Scalars are quoted with their value,
    // while a sequence is named by its type alone. One wrong element, the 2 in ["a", 2], refuses
    // the whole model, and a meeting needs both its title and its time label.
    std::vector<Case> const cases {
        { R"({"nextMeeting": {"title": "T"}})", "missing field `timeLabel`" },
        { R"({"nextMeeting": {"timeLabel": "L"}})", "missing field `title`" },
        { R"({"nextMeeting": "soon"})", "invalid type: string \"soon\", expected struct NextMeeting" },
        { R"({"authenticated": 1})", "invalid type: integer `1`, expected a boolean" },
        { R"({"recording": null})", "invalid type: null, expected a boolean" },
        { R"({"upcoming": ["a", 2]})", "invalid type: integer `2`, expected a string" },
        { R"({"people": "ada"})", "invalid type: string \"ada\", expected a sequence" },
        { R"({"autopilot": "yes"})", "invalid type: string \"yes\", expected a boolean" },
        { R"([])", "invalid type: sequence, expected struct TrayModel" },
    };
    for (auto const& c : cases) {
        auto value = common::json::parse(c.json);
        // Fatal, because the parsed value is dereferenced on the next line; likewise error() below
        // may be read only once the model is known to be refused.
        ASSERT_TRUE(value);
        auto model = parse_tray_model(*value);
        ASSERT_FALSE(model) << c.json;
        EXPECT_EQ(model.error(), c.error) << c.json;
    }
}

TEST(TrayMenuImages, IconsHaveTheirSizesAndTheirMarks)
{
    // Reads one pixel as red, green, blue, alpha. Rows follow each other with four bytes per
    // pixel, so in a 16 pixel wide icon (12, 3) starts at byte (3 * 16 + 12) * 4 = 240. The
    // coordinates must lie inside the image.
    auto pixel = [](platform::shell::TrayImage const& image, int x, int y) {
        auto const* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
        return std::array<int, 4> { p[0], p[1], p[2], p[3] };
    };
    for (auto kind : { TrayIconKind::Idle, TrayIconKind::Recording, TrayIconKind::Link }) {
        auto const& icon = tray_icon(kind);
        EXPECT_EQ(icon.width, 16);
        EXPECT_EQ(icon.height, 16);
        EXPECT_TRUE(platform::shell::check_tray_image(icon));
        // Transparent corner, white pin body, the hole in its head.
        EXPECT_EQ(pixel(icon, 0, 15)[3], 0);
        EXPECT_EQ(pixel(icon, 8, 10), (std::array<int, 4> { 255, 255, 255, 255 }));
        EXPECT_EQ(pixel(icon, 8, 6)[3], 0);
    }
    std::array<int, 4> const red { 220, 38, 38, 255 };
    // The red mark tells the states apart by place: (12, 3) for a recording, (12, 12) for a link.
    // The recording icon must be transparent at the link's spot, and the idle one must not be red
    // at the recording's.
    EXPECT_EQ(pixel(tray_icon(TrayIconKind::Recording), 12, 3), red);
    EXPECT_EQ(pixel(tray_icon(TrayIconKind::Recording), 12, 12)[3], 0);
    EXPECT_EQ(pixel(tray_icon(TrayIconKind::Link), 12, 12), red);
    EXPECT_NE(pixel(tray_icon(TrayIconKind::Idle), 12, 3), red);
    // Menu images are 36 by 36, unlike the 16 by 16 tray icons. They are pointers that may be
    // null, hence the fatal check before they are dereferenced.
    for (auto const& icon : { upcoming_header_icon(), people_header_icon(), join_icon("meet") }) {
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->width, 36);
        EXPECT_EQ(icon->height, 36);
        EXPECT_TRUE(platform::shell::check_tray_image(*icon));
    }
}

}
}
