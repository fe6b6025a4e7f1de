/*
 * Captures real X servers, each started for one test, and compares the PNG read back with what was
 * painted on the root window. One client connection paints and stays open while the capture works
 * from the display's name alone. The cases cover the whole screen at two colour depths, a primary
 * output placed inside a larger root, and the exact error texts for a display that cannot be
 * opened and a file that cannot be created.
 */
#include "platform/screen/screen_capture_x11.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "platform/tests/screen_png_support.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::platform::screen {
namespace {

using namespace std::chrono_literals;
using test::PngImage;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
// The painting client's connection. It stays open until the capture is done: when its last client
// leaves, the server resets and repaints the root window.
using PaintedDisplay = std::unique_ptr<Display, DisplayCloser>;

// Paints the root window: the whole of it in `background`, then a `width` × `height` block in
// `corner` at the top-left, so that a capture shows whether rows run top to bottom.
void paint_root(PaintedDisplay& painted, std::string const& display_name, char const* background, char const* corner,
    int width, int height)
{
    // The connection goes out through the parameter because the ASSERT macros below return without
    // a value, which only a void function allows.
    painted.reset(XOpenDisplay(display_name.c_str()));
    Display* display = painted.get();
    ASSERT_NE(display, nullptr);
    int const screen = DefaultScreen(display);
    Window const root = RootWindow(display, screen);
    Colormap const colormap = DefaultColormap(display, screen);
    XColor back {};
    XColor front {};
    XColor exact {};
    // The first result holds the colour the screen can show, with its pixel value; the second
    // holds the colour exactly as named and is not used.
    ASSERT_TRUE(XAllocNamedColor(display, colormap, background, &back, &exact));
    ASSERT_TRUE(XAllocNamedColor(display, colormap, corner, &front, &exact));
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, back.pixel);
    // The background goes first, since it would cover the corner block if it were painted after
    // it.
    XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
        static_cast<unsigned>(DisplayHeight(display, screen)));
    XSetForeground(display, gc, front.pixel);
    XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display, gc);
    // Drawing requests are buffered on the client's side. Waiting for the server to finish them
    // here ensures that the capture, which is given only the display's name, finds the painted
    // screen.
    XSync(display, False);
}

// A capture of `display` written to a fresh file and read back.
std::expected<PngImage, std::string> capture_image(std::string const& display)
{
    // The folder only has to last until read_png has returned, as the image holds its own copy of
    // the pixels.
    zarn::test::TempFolder temp("zarn-screen");
    ScreenCaptureX11 capture(display);
    if (auto captured = capture.capture_png(temp / "shot.png"); !captured)
        return std::unexpected("capture: " + captured.error());
    return test::read_png(temp / "shot.png");
}

// True when each channel differs by at most `tolerance`. The channels are bytes, which are
// promoted to int before the subtraction, so a negative difference is not wrapped.
testing::AssertionResult near(PngImage::Rgb actual, PngImage::Rgb expected, int tolerance)
{
    bool const is_near = std::abs(actual.red - expected.red) <= tolerance
        && std::abs(actual.green - expected.green) <= tolerance && std::abs(actual.blue - expected.blue) <= tolerance;
    if (is_near)
        return testing::AssertionSuccess();
    // The casts to int make the stream print numbers; a byte would come out as a character.
    return testing::AssertionFailure() << "pixel " << int(actual.red) << "," << int(actual.green) << ","
                                       << int(actual.blue) << " is not near " << int(expected.red) << ","
                                       << int(expected.green) << "," << int(expected.blue);
}

// One server geometry, "width×height×depth" as the server takes it, with the size the PNG must
// then have.
struct ScreenCase {
    std::string geometry;
    std::uint32_t width;
    std::uint32_t height;
    // 0 for a 24-bit screen; a 16-bit screen keeps 5 or 6 bits per channel.
    int tolerance;
};

class ScreenCaptureX11Screens : public testing::TestWithParam<ScreenCase> { };

TEST_P(ScreenCaptureX11Screens, CapturesTheWholeScreenAsRgbPngTopRowFirst)
{
    ScreenCase const& screen = GetParam();
    auto xvfb = zarn::test::XServer::start(screen.geometry);
    ASSERT_TRUE(xvfb) << xvfb.error();
    // "#336699" everywhere, "#ff8000" in the 10 × 5 block at the top-left.
    PaintedDisplay painted;
    paint_root(painted, xvfb->display(), "#336699", "#ff8000", 10, 5);

    auto image = capture_image(xvfb->display());
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, screen.width);
    EXPECT_EQ(image->height, screen.height);
    EXPECT_EQ(image->bit_depth, 8);
    EXPECT_EQ(image->color_type, test::png_color_type_rgb);

    PngImage::Rgb const corner { 0xff, 0x80, 0x00 };
    PngImage::Rgb const background { 0x33, 0x66, 0x99 };
    // The block covers x 0 to 9 and y 0 to 4, so (9, 4) is its last pixel, while (10, 4) and (9,
    // 5) lie just outside. A picture upside down, shifted by one pixel or with red and blue
    // swapped fails here.
    EXPECT_TRUE(near(image->pixel(0, 0), corner, screen.tolerance));
    EXPECT_TRUE(near(image->pixel(9, 4), corner, screen.tolerance));
    EXPECT_TRUE(near(image->pixel(10, 4), background, screen.tolerance));
    EXPECT_TRUE(near(image->pixel(9, 5), background, screen.tolerance));
    EXPECT_TRUE(near(image->pixel(screen.width - 1, screen.height - 1), background, screen.tolerance));
}

// On the 16-bit screen a channel with 5 bits moves in steps of about 8: 0x33 is 51, which is kept
// as 6 of 31 and comes back as 48 or 49, within the tolerance of 8.
INSTANTIATE_TEST_SUITE_P(Depths, ScreenCaptureX11Screens,
    testing::Values(ScreenCase { "320x240x24", 320, 240, 0 }, ScreenCase { "64x48x16", 64, 48, 8 }));

TEST(ScreenCaptureX11, CapturesOnlyThePrimaryOutputThatXRandRPlaces)
{
    // A 400 × 300 root whose one output shows 200 × 120 of it from (100, 50): the primary monitor
    // of a desktop whose other monitors fill the rest.
    auto xvfb = zarn::test::XServer::start("400x300x24");
    ASSERT_TRUE(xvfb) << xvfb.error();
    PaintedDisplay painted;
    // This orange block at the root's origin lies outside the primary monitor, so finding it in
    // the image would mean that the capture began at the wrong place.
    paint_root(painted, xvfb->display(), "#336699", "#ff8000", 10, 5);
    Display* display = painted.get();
    Window const root = DefaultRootWindow(display);
    // "#00ff00" in the 10 × 5 block at the primary monitor's top-left.
    XColor green {};
    XColor exact {};
    ASSERT_TRUE(XAllocNamedColor(display, DefaultColormap(display, DefaultScreen(display)), "#00ff00", &green, &exact));
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, green.pixel);
    XFillRectangle(display, root, gc, 100, 50, 10, 5);
    XFreeGC(display, gc);

    // Asks for the configuration the server already holds, without making it probe its outputs
    // again.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->noutput, 1);
    ASSERT_GE(resources->ncrtc, 1);
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[0]);
    ASSERT_NE(crtc, nullptr);
    // A writable array, because the name field of XRRModeInfo is a plain char pointer.
    char mode_name[] = "200x120";
    XRRModeInfo mode_info {};
    mode_info.width = 200;
    mode_info.height = 120;
    // The totals equal the visible size, so there is no blanking, and the refresh rate is dotClock
    // / (hTotal × vTotal) = 1,440,000 / 24,000 = 60 Hz.
    mode_info.hTotal = 200;
    mode_info.vTotal = 120;
    mode_info.dotClock = 200 * 120 * 60;
    mode_info.name = mode_name;
    // The length leaves out the terminating null: 8 bytes of array, 7 characters.
    mode_info.nameLength = sizeof mode_name - 1;
    RRMode const mode = XRRCreateMode(display, root, &mode_info);
    // The mode has to belong to the output before a CRTC can drive that output with it; otherwise
    // the server rejects the configuration below.
    XRRAddOutputMode(display, resources->outputs[0], mode);
    // Only the position and the mode change: the rotation and the outputs are handed back as they
    // were read, so `crtc` must not be freed before this call.
    Status const placed = XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 100, 50, mode,
        crtc->rotation, crtc->outputs, crtc->noutput);
    XRRSetOutputPrimary(display, root, resources->outputs[0]);
    XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(resources);
    XSync(display, False);
    // The status is looked at only now, after the RandR structures are freed, because a failing
    // ASSERT leaves the test at once.
    ASSERT_EQ(placed, RRSetConfigSuccess);
    ASSERT_NE(XRRGetOutputPrimary(display, root), static_cast<RROutput>(None));

    auto image = capture_image(xvfb->display());
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->width, 200u);
    ASSERT_EQ(image->height, 120u);
    PngImage::Rgb const block { 0x00, 0xff, 0x00 };
    PngImage::Rgb const background { 0x33, 0x66, 0x99 };
    // Image pixel (0, 0) is root pixel (100, 50), where the green block starts, and (199, 119) is
    // root pixel (299, 169), the monitor's last.
    EXPECT_TRUE(near(image->pixel(0, 0), block, 0));
    EXPECT_TRUE(near(image->pixel(9, 4), block, 0));
    EXPECT_TRUE(near(image->pixel(10, 4), background, 0));
    EXPECT_TRUE(near(image->pixel(199, 119), background, 0));
}

TEST(ScreenCaptureX11, DisplayThatCannotBeOpenedGivesTheScreenContextError)
{
    zarn::test::TempFolder temp("zarn-screen");
    // No server listens on this display number (the socket folder holds no such entry).
    ScreenCaptureX11 capture(":64999");
    auto captured = capture.capture_png(temp / "shot.png");
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), "GetDC(screen) failed");
    // A failed capture must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(temp / "shot.png"));
}

TEST(ScreenCaptureX11, UnwritablePathGivesSavePngError)
{
    auto xvfb = zarn::test::XServer::start("32x24x24");
    ASSERT_TRUE(xvfb) << xvfb.error();
    zarn::test::TempFolder temp("zarn-screen");
    ScreenCaptureX11 capture(xvfb->display());
    // The display works here, so the failure has to come from creating the file: its folder does
    // not exist. The text is the PNG writer's own error behind the prefix "save png: ".
    auto captured = capture.capture_png(temp / "missing" / "shot.png");
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), "save png: No such file or directory (os error 2)");
}

}
}
