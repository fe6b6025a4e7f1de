/*
 * Table test of the rectangle a capture takes, given the root window's size and the primary
 * monitor's place on it. The monitor's rectangle is cut to the root; with no monitor, or when
 * nothing of it is left after the cut, the whole root is taken.
 */
#include "platform/screen/screen_capture_x11.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarn::platform::screen {
namespace {

TEST(ScreenCaptureArea, ThePrimaryMonitorAloneOrTheWholeRoot)
{
    struct Case {
        char const* name;
        int root_width;
        int root_height;
        std::optional<ScreenArea> primary_crtc;
        ScreenArea expected;
    };
    // With an origin of 100, x + width is beyond int, so the far edge cannot be computed in plain
    // int.
    int const huge = std::numeric_limits<int>::max();
    // In the "partly off" row, x spans 1500 to 2500 and stops at 2000, leaving 500; y spans -100
    // to 700 and starts at 0, leaving 700.
    Case const cases[] = {
        { "no primary output", 3200, 1080, std::nullopt, { 0, 0, 3200, 1080 } },
        { "one monitor", 1920, 1080, ScreenArea { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1080 } },
        { "primary on the left", 3200, 1080, ScreenArea { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1080 } },
        { "primary to the right", 3200, 1080, ScreenArea { 1920, 0, 1280, 1024 }, { 1920, 0, 1280, 1024 } },
        { "primary below", 1920, 2280, ScreenArea { 0, 1080, 1920, 1200 }, { 0, 1080, 1920, 1200 } },
        { "partly off the root", 2000, 1000, ScreenArea { 1500, -100, 1000, 800 }, { 1500, 0, 500, 700 } },
        { "wholly off the root", 1920, 1080, ScreenArea { 1920, 0, 1280, 1024 }, { 0, 0, 1920, 1080 } },
        { "switched-off output", 1920, 1080, ScreenArea { 0, 0, 0, 0 }, { 0, 0, 1920, 1080 } },
        { "sizes near the limit", 1920, 1080, ScreenArea { 100, 100, huge, huge }, { 100, 100, 1820, 980 } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenArea const area = primary_capture_area(c.root_width, c.root_height, c.primary_crtc);
        EXPECT_EQ(area, c.expected) << area.x << "," << area.y << " " << area.width << "x" << area.height;
    }
}

}
}
