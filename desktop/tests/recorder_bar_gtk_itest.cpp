// The recorder bar on a real X server: the command `recorder_request_manual_start`, sent through
// the dispatcher as a page sends it, makes the GTK shell map a 52 x 328 window at the left edge of
// the screen, centred vertically; `recorder_bar_hide` takes it off the screen again. No window
// manager runs, so the window lands exactly where the shell asks, and X's own view of it comes
// from xwininfo.
#include <gtest/gtest.h>

#include "desktop/recorder_bar/recorder_bar.h"
#include "desktop/tests/tray_x_display.h"
#include "platform/tray/tray_fake.h"

namespace zarn::desktop::xtest {
namespace {

class RecorderBarOnX : public GtkUiFixture {
protected:
    shell_ns::TrayFactory tray_factory() override
    {
        return shell_ns::fake_tray_factory(std::make_shared<shell_ns::FakeTrays>());
    }

    std::optional<Geometry> bar_when(std::function<bool(std::optional<Geometry> const&)> const& wanted)
    {
        std::optional<Geometry> seen;
        run_until([&] {
            seen = x_window_geometry(display_, "QzX Recording");
            return wanted(seen);
        });
        return seen;
    }
};

TEST_F(RecorderBarOnX, AManualStartMapsTheBarAtTheLeftEdgeCentredAndHideTakesItAway)
{
    EXPECT_EQ(command("recorder_request_manual_start"), Value());
    auto const bar = bar_when([](auto const& geometry) { return geometry && geometry->is_viewable; });
    ASSERT_TRUE(bar) << "no window named after the recorder bar";
    EXPECT_TRUE(bar->is_viewable);
    EXPECT_EQ(bar->width, 52);
    EXPECT_EQ(bar->height, 328);
    EXPECT_EQ(bar->x, 0);
    EXPECT_EQ(bar->y, (screen_height - 328) / 2);
    EXPECT_EQ(command("recorder_take_manual_start"), Value(true));

    // A second request leaves the one bar where it is.
    EXPECT_EQ(command("recorder_request_manual_start"), Value());
    shell_->run_until([] { return false; }, 200ms);
    EXPECT_EQ(shell_->window_labels(), (std::vector<std::string> { "recorder-bar" }));

    EXPECT_EQ(command("recorder_bar_hide"), Value());
    EXPECT_FALSE(shell_->has_window(recorder_bar_label));
    auto const gone = bar_when([](auto const& geometry) { return !geometry.has_value(); });
    EXPECT_FALSE(gone.has_value());
}

}
}
