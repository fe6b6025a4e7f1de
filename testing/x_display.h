// A private X desktop for tests: an Xvfb that picks a free display itself and tells its number
// through -displayfd, an optional jwm whose panel has an XEmbed system tray, and what X itself says
// of the windows (xwininfo) and of the screen (a screenshot taken with ImageMagick's `import` and
// read back from PNG).
//
//     auto x = zarn::test::XServer::start("640x480x24");
//     ASSERT_TRUE(x) << x.error();
//     auto panel = zarn::test::start_tray_panel(x->display(), folder.path());
//     auto shot = zarn::test::take_screenshot(x->display(), folder / "screen.png");
//
// The server and the panel end (process group killed and reaped) when their objects go. Needs Xvfb,
// and for the rest jwm, xwininfo and import on the PATH.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process/child.h"

namespace zarn::test {

class XServer {
public:
    // `screen` is Xvfb's geometry of screen 0, "WIDTHxHEIGHTxDEPTH"; `more_arguments` go to Xvfb
    // after it (such as {"-extension", "X-Resource"}, a server without that extension).
    static std::expected<XServer, std::string> start(
        std::string const& screen, std::vector<std::string> const& more_arguments = {});

    // ":N".
    std::string const& display() const { return display_; }

private:
    XServer(common::process::Child xvfb, std::string display);

    common::process::Child xvfb_;
    std::string display_;
};

// jwm on `display` with a panel along the bottom edge whose tray docks XEmbed icons; its
// configuration is written into `folder`. Returned once the panel's window exists.
std::expected<common::process::Child, std::string> start_tray_panel(
    std::string const& display, std::filesystem::path const& folder);

// A program's standard output, or empty when it failed.
std::string run_text(std::string program, std::vector<std::string> arguments);

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool is_viewable = false;
};

// What the X server says of the top-level window with that name; nullopt when it has none.
std::optional<Geometry> x_window_geometry(std::string const& display, std::string const& name);

// A window whose class is `window_class` that a panel has docked: in `xwininfo -root -tree`, it is
// nested below a top-level window (deeper than the root's children). Its absolute place and size.
std::optional<Geometry> docked_window(std::string const& display, std::string const& window_class);

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    std::array<int, 3> at(int x, int y) const
    {
        auto const* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        return { p[0], p[1], p[2] };
    }

    // How many pixels of the area satisfy `test`.
    template <typename Test>
    int count(Geometry const& area, Test const& test) const
    {
        int found = 0;
        for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
            for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x)
                found += test(at(x, y)) ? 1 : 0;
        return found;
    }
};

// The whole screen, saved to `file` (PNG) and read back; nullopt when either step failed.
std::optional<Screenshot> take_screenshot(std::string const& display, std::filesystem::path const& file);

}
