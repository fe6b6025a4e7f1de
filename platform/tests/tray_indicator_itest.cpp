// The appindicator tray on a real X desktop: a private Xvfb with jwm, whose panel has an XEmbed
// system tray. With no StatusNotifier host on the session bus (here: no session bus at all),
// appindicator falls back to a GtkStatusIcon, which the panel docks. The test checks that the icon
// window sits inside jwm's tray, that a screenshot shows our icon's pixels there, and that a new
// icon replaces them.
//
// GTK opens one display per process, and this binary's other tests open theirs first, so the tray
// runs in a second run of this binary (the disabled test below, chosen by filter) with the display
// handed over in the environment. The screenshot is kept beside the test binary as
// tray_indicator_dock.png.
#include "platform/tray/tray_indicator.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "common/process/run_to_completion.h"
#include "platform/shell/shell_gtk.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::platform::shell::test {
namespace {

using namespace std::chrono_literals;
namespace process = common::process;

constexpr char display_variable[] = "ZARN_TRAY_DOCK_DISPLAY";
constexpr char screenshot_variable[] = "ZARN_TRAY_DOCK_SCREENSHOT";
constexpr std::string_view application_id = "dev.zarn.trayitest";

TrayImage solid_icon(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    TrayImage image { 16, 16, {} };
    for (int i = 0; i < 16 * 16; ++i)
        image.rgba.insert(image.rgba.end(), { r, g, b, 255 });
    return image;
}

TEST(TrayIndicatorDock, TheIconDocksInTheWindowManagersSystemTrayAndShowsItsImage)
{
    auto x = zarn::test::XServer::start("640x480x24");
    ASSERT_TRUE(x) << "Xvfb did not start: " << x.error();
    std::string const display = x->display();

    zarn::test::TempFolder temp("zarn-tray-dock");
    auto jwm = zarn::test::start_tray_panel(display, temp.path());
    ASSERT_TRUE(jwm) << jwm.error();

    std::error_code ignored;
    auto const self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    auto const screenshot = self.parent_path() / "tray_indicator_dock.png";
    auto child = process::run_to_completion(
        { .program = self.string(),
            .arguments = { "--gtest_filter=TrayIndicatorDockChild.*", "--gtest_also_run_disabled_tests" },
            .environment_additions = { { display_variable, display }, { screenshot_variable, screenshot.string() } } },
        { .time_limit = 60s, .stdout_limit_bytes = 1024 * 1024, .stderr_limit_bytes = 1024 * 1024 });
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->status.success()) << child->stdout_bytes << child->stderr_bytes;
    EXPECT_NE(child->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << child->stdout_bytes;
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// The tray's side, in its own process on the display the test above prepared.
TEST(TrayIndicatorDockChild, DISABLED_ShowsTheTrayInTheHandedOverDisplay)
{
    char const* display_value = std::getenv(display_variable);
    char const* screenshot_value = std::getenv(screenshot_variable);
    ASSERT_NE(display_value, nullptr) << "run only by TrayIndicatorDock";
    ASSERT_NE(screenshot_value, nullptr);
    std::string const display = display_value;
    std::filesystem::path const screenshot_file = screenshot_value;
    // This binary's environment set-up chose another display; the tray goes on the one with jwm.
    zarn::test::TempFolder temp("zarn-tray-child");
    zarn::test::ScopedEnvironment environment;
    environment.set("DISPLAY", display);
    environment.set("GDK_BACKEND", "x11");
    environment.unset("WAYLAND_DISPLAY");
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-bus").string());
    std::filesystem::create_directories(temp / "runtime");
    std::filesystem::permissions(temp / "runtime", std::filesystem::perms::owner_all);
    environment.set("XDG_RUNTIME_DIR", (temp / "runtime").string());

    auto shell = ShellGtk::create(ShellGtkOptions {});
    ASSERT_TRUE(shell) << shell.error();

    std::vector<std::string> clicked;
    auto tray = create_indicator_tray(
        TrayOptions {
            .id = "main",
            .icon = solid_icon(255, 0, 255),
            .menu = { { .kind = TrayMenuEntryKind::Item, .id = "tray.upcoming.0", .text = "__init__ review" },
                { .kind = TrayMenuEntryKind::Separator },
                { .kind = TrayMenuEntryKind::Check, .id = "tray.eventnames", .text = "Show names", .is_checked = true },
                { .kind = TrayMenuEntryKind::Item, .id = "tray.quit", .text = "Quit" } },
            .on_menu_event = [&](std::string_view id) { clicked.emplace_back(id); },
        },
        application_id);
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_EQ((*tray)->id(), "main");

    std::optional<zarn::test::Geometry> icon;
    auto const deadline = std::chrono::steady_clock::now() + 15s;
    while (!icon && std::chrono::steady_clock::now() < deadline) {
        (*shell)->run_until([] { return false; }, 100ms);
        icon = zarn::test::docked_window(display, indicator_tray_name(application_id, "main"));
    }
    ASSERT_TRUE(icon) << "the icon was not docked:\n"
                      << zarn::test::run_text("xwininfo", { "-display", display, "-root", "-tree" });
    EXPECT_GE(icon->width, 16);

    // The panel paints the icon: its centre shows our magenta, then the green of a new icon.
    auto centre_colour = [&](std::filesystem::path const& file) -> std::array<int, 3> {
        auto shot = zarn::test::take_screenshot(display, file);
        if (!shot)
            return { -1, -1, -1 };
        return shot->at(icon->x + icon->width / 2, icon->y + icon->height / 2);
    };
    // Repaints wait for a loaded machine by the clock, not by a count of tries.
    auto wait_for_colour = [&](std::filesystem::path const& file, std::array<int, 3> wanted) {
        std::array<int, 3> seen {};
        auto const until = std::chrono::steady_clock::now() + 15s;
        do {
            (*shell)->run_until([] { return false; }, 100ms);
            seen = centre_colour(file);
        } while (seen != wanted && std::chrono::steady_clock::now() < until);
        return seen;
    };
    std::array<int, 3> seen = wait_for_colour(screenshot_file, { 255, 0, 255 });
    EXPECT_EQ(seen, (std::array<int, 3> { 255, 0, 255 }));

    ASSERT_TRUE((*tray)->set_icon(solid_icon(0, 200, 0)));
    ASSERT_TRUE((*tray)->set_menu({ { .kind = TrayMenuEntryKind::Item, .id = "tray.quit", .text = "Quit" } }));
    ASSERT_TRUE((*tray)->set_title("Standup in 5 min"));
    auto const second_file = temp / "second.png";
    seen = wait_for_colour(second_file, { 0, 200, 0 });
    EXPECT_EQ(seen, (std::array<int, 3> { 0, 200, 0 }));
    EXPECT_TRUE(clicked.empty());

    // Going away takes the icon off the panel.
    tray->reset();
    bool is_gone = false;
    auto const gone_until = std::chrono::steady_clock::now() + 15s;
    while (!is_gone && std::chrono::steady_clock::now() < gone_until) {
        (*shell)->run_until([] { return false; }, 100ms);
        is_gone = !zarn::test::docked_window(display, indicator_tray_name(application_id, "main"));
    }
    EXPECT_TRUE(is_gone);
}

}
}
