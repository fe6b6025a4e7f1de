/*
 * Tests the tray code that needs no desktop: escaping menu text, checking images and menus, naming
 * the indicator, and the fake tray. The fake's factory notes the trays it makes in a shared
 * FakeTrays record, through which a test reaches a tray to click entries or to make calls fail.
 */
#include "platform/tray/tray_fake.h"

#include <gtest/gtest.h>

#include "platform/tray/tray_indicator.h"

namespace zarn::platform::shell {
namespace {

TrayImage solid(int width, int height)
{
    // Four bytes per pixel, so 16x16 takes 1024. The cast comes first so that the product is
    // computed in size_t, not int.
    return TrayImage { width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 255) };
}

TEST(TrayMenuText, UnderscoresAreDoubledSoGtkShowsThemVerbatim)
{
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    // GTK takes a single underscore as the mark of a mnemonic and a double one as a literal
    // underscore. The two on either side of init therefore become four.
    for (auto const& c :
        { Case { "Quit", "Quit" }, Case { "_", "__" }, Case { "__init__ review", "____init____ review" },
            Case { "a_b_c", "a__b__c" }, Case { "", "" }, Case { "Réunion_1", "Réunion__1" } })
        EXPECT_EQ(escape_mnemonic(c.text), c.escaped) << c.text;
}

TEST(TrayMenuText, ImagesMustFillTheirSize)
{
    EXPECT_TRUE(check_tray_image(solid(16, 16)));
    auto short_image = solid(16, 16);
    // One byte short, 1023 of 1024, is enough to be refused.
    short_image.rgba.pop_back();
    EXPECT_EQ(check_tray_image(short_image).error(), "tray image: 16x16 needs 1024 bytes of RGBA, got 1023");
    EXPECT_EQ(check_tray_image(TrayImage {}).error(), "tray image: empty");

    // The first icon fills its size, so the check must go on to the second entry, and the error
    // names that entry by its id.
    TrayMenu menu {
        { .kind = TrayMenuEntryKind::Item,
            .id = "ok",
            .text = "Ok",
            .icon = std::make_shared<TrayImage const>(solid(36, 36)) },
        { .kind = TrayMenuEntryKind::Item,
            .id = "bad",
            .text = "Bad",
            .icon = std::make_shared<TrayImage const>(short_image) },
    };
    EXPECT_EQ(
        check_tray_menu(menu).error(), "tray menu entry bad: tray image: 16x16 needs 1024 bytes of RGBA, got 1023");
}

TEST(TrayFakeTray, KeepsWhatItWasGivenAndClicksOnlyEnabledEntries)
{
    auto record = std::make_shared<FakeTrays>();
    std::vector<std::string> clicked;
    auto factory = fake_tray_factory(record);
    auto made = factory(TrayOptions {
        .id = "main",
        .icon = solid(16, 16),
        .menu = { { .kind = TrayMenuEntryKind::Item, .id = "a", .text = "A" }, { .kind = TrayMenuEntryKind::Separator },
            { .kind = TrayMenuEntryKind::Item, .id = "off", .text = "Off", .is_enabled = false } },
        .on_menu_event = [&](std::string_view id) { clicked.emplace_back(id); },
    });
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(record->trays.size(), 1u);
    TrayFake& tray = *record->trays[0];
    EXPECT_TRUE(tray.click("a"));
    EXPECT_FALSE(tray.click("off"));
    // The separator was given no id, and an empty id must not match it.
    EXPECT_FALSE(tray.click(""));
    EXPECT_EQ(clicked, (std::vector<std::string> { "a" }));

    // The failure applies to one call. The refused set_menu leaves the old menu in place, so "a"
    // is still found; the next call succeeds and empties it.
    tray.fail_next_menu_with("refused");
    EXPECT_FALSE(tray.set_menu({}));
    EXPECT_NE(tray.entry("a"), nullptr);
    EXPECT_TRUE(tray.set_menu({}));
    EXPECT_EQ(tray.entry("a"), nullptr);
    EXPECT_FALSE(tray.set_icon(TrayImage {}));

    record->fail_with = "no tray here";
    EXPECT_EQ(factory(TrayOptions { .id = "x", .icon = solid(16, 16) }).error(), "no tray here");
    EXPECT_FALSE(factory(TrayOptions { .id = "x", .icon = TrayImage {} }));
}

TEST(TrayIndicatorName, TheApplicationIdKeepsTraysOfProgramsApart)
{
    // Two programs may both call their tray "main"; the prefix tells them apart. Without an
    // application id there is no prefix and no stray dash.
    EXPECT_EQ(indicator_tray_name("dev.zarn.edge", "main"), "dev.zarn.edge-main");
    EXPECT_EQ(indicator_tray_name("", "main"), "main");
}

}
}
