// The program's tray "main" on a real X desktop: the setup step's tray, made by the appindicator
// implementation, docks in the system tray of jwm's panel (appindicator's fallback icon, since no
// StatusNotifier host is on a session bus here), shows the white pin, turns to the recording icon
// when the web interface's model says so, and back to idle after a recording. A screenshot of the
// docked idle icon is kept beside the test binary as tray_main_docked.png.
#include <gtest/gtest.h>

#include "desktop/tests/tray_x_display.h"
#include "platform/tray/tray_indicator.h"

namespace zarn::desktop::xtest {
namespace {

constexpr std::string_view application_id = "dev.zarn.traymain";

bool is_white(std::array<int, 3> const& pixel)
{
    return pixel[0] >= 240 && pixel[1] >= 240 && pixel[2] >= 240;
}
bool is_red(std::array<int, 3> const& pixel)
{
    return pixel[0] >= 180 && pixel[1] <= 90 && pixel[2] <= 90;
}

class TrayMainOnX : public GtkUiFixture {
protected:
    shell_ns::TrayFactory tray_factory() override
    {
        return [](shell_ns::TrayOptions options) {
            return shell_ns::create_indicator_tray(std::move(options), application_id);
        };
    }

    void SetUp() override
    {
        GtkUiFixture::SetUp();
        if (HasFatalFailure())
            return;
        auto panel = zarn::test::start_tray_panel(display_, temp_.path());
        ASSERT_TRUE(panel) << panel.error();
        jwm_.emplace(std::move(*panel));
    }

    void TearDown() override
    {
        GtkUiFixture::TearDown();
        jwm_.reset();
    }

    std::optional<Geometry> icon()
    {
        return docked_window(display_, shell_ns::indicator_tray_name(application_id, "main"));
    }

    // Runs the loop until a screenshot shows `wanted` in the icon's area; the last count.
    template <typename Test>
    int pixels_when(Geometry const& area, Test const& test, std::function<bool(int)> const& wanted,
        std::filesystem::path const& file)
    {
        int found = -1;
        run_until([&] {
            auto shot = take_screenshot(display_, file);
            found = shot ? shot->count(area, test) : -1;
            return wanted(found);
        });
        return found;
    }

    std::optional<process::Child> jwm_;
};

TEST_F(TrayMainOnX, TheSetupTrayDocksWithThePinAndSwitchesToRecordingAndBack)
{
    ASSERT_TRUE(create_main_tray(*ui_));
    std::optional<Geometry> docked;
    ASSERT_TRUE(run_until([&] { return (docked = icon()).has_value(); }))
        << "the tray icon was not docked:\n"
        << run_text("xwininfo", { "-display", display_, "-root", "-tree" });

    std::error_code ignored;
    auto const kept = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "tray_main_docked.png";
    auto const shot = temp_ / "shot.png";
    EXPECT_GT(pixels_when(
                  *docked, is_white, [](int n) { return n > 10; }, kept),
        10)
        << "no white pin in the tray";
    EXPECT_EQ(pixels_when(
                  *docked, is_red, [](int n) { return n == 0; }, shot),
        0);

    EXPECT_EQ(command("update_tray", Value { { "model", Value { { "authenticated", true }, { "recording", true } } } }),
        Value());
    EXPECT_GT(pixels_when(
                  *docked, is_red, [](int n) { return n > 3; }, shot),
        3)
        << "no red recording dot";

    reset_recording_ui(*ui_);
    EXPECT_EQ(pixels_when(
                  *docked, is_red, [](int n) { return n == 0; }, shot),
        0)
        << "the recording dot stayed";
    EXPECT_GT(pixels_when(
                  *docked, is_white, [](int n) { return n > 10; }, shot),
        10);
}

}
}
