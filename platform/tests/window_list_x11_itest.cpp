// The X11 window list against Xvfb: with jwm (which publishes _NET_CLIENT_LIST_STACKING) for the
// shared suite, and without a window manager for the root's own stacking order. The test makes its
// windows over a connection of its own, as another program would.
#include "platform/windows/window_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <xcb/xcb.h>

#include "common/process/spawn.h"
#include "platform/tests/window_list_conformance.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::platform::windows {
namespace {

using namespace std::chrono_literals;

struct Desktop {
    zarn::test::TempFolder folder { "zarn-window-list" };
    std::optional<zarn::test::XServer> server;
    std::optional<common::process::Child> manager;
};

// One desktop per kind for the tests of this file, started at first use.
Desktop& desktop(bool with_manager)
{
    static Desktop managed;
    static Desktop bare;
    Desktop& d = with_manager ? managed : bare;
    if (!d.server) {
        auto started = zarn::test::XServer::start("800x600x24");
        EXPECT_TRUE(started) << started.error();
        if (!started)
            return d;
        d.server.emplace(std::move(*started));
        if (with_manager) {
            auto panel = zarn::test::start_tray_panel(d.server->display(), d.folder.path());
            EXPECT_TRUE(panel) << panel.error();
            if (panel)
                d.manager.emplace(std::move(*panel));
        }
    }
    return d;
}

xcb_atom_t atom(xcb_connection_t* c, char const* name)
{
    auto* reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t found = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return found;
}

// A program's windows: its own connection to the display.
class WindowMaker {
public:
    explicit WindowMaker(std::string const& display)
        : connection_(xcb_connect(display.c_str(), nullptr))
    {
        EXPECT_EQ(xcb_connection_has_error(connection_), 0);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        net_wm_name_ = atom(connection_, "_NET_WM_NAME");
        utf8_string_ = atom(connection_, "UTF8_STRING");
        net_wm_pid_ = atom(connection_, "_NET_WM_PID");
    }
    ~WindowMaker() { xcb_disconnect(connection_); }
    WindowMaker(WindowMaker const&) = delete;
    WindowMaker& operator=(WindowMaker const&) = delete;

    struct Title {
        std::optional<std::string> net_wm_name; // UTF-8
        std::optional<std::string> wm_name;     // Latin-1 (STRING)
    };

    xcb_window_t open(Title const& title, std::optional<std::uint32_t> pid, bool mapped)
    {
        xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 10, 10, 200, 100, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (title.net_wm_name)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, net_wm_name_, utf8_string_, 8,
                static_cast<std::uint32_t>(title.net_wm_name->size()), title.net_wm_name->data());
        if (title.wm_name)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                static_cast<std::uint32_t>(title.wm_name->size()), title.wm_name->data());
        if (pid)
            xcb_change_property(
                connection_, XCB_PROP_MODE_REPLACE, window, net_wm_pid_, XCB_ATOM_CARDINAL, 32, 1, &*pid);
        if (mapped)
            xcb_map_window(connection_, window);
        xcb_flush(connection_);
        return window;
    }

    void close(xcb_window_t window)
    {
        xcb_destroy_window(connection_, window);
        xcb_flush(connection_);
    }

    xcb_connection_t* connection() const { return connection_; }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t net_wm_name_ = XCB_NONE;
    xcb_atom_t utf8_string_ = XCB_NONE;
    xcb_atom_t net_wm_pid_ = XCB_NONE;
};

// A process whose executable is named "zoom": a copy of sleep (a link would resolve to sleep).
common::process::Child start_zoom(std::filesystem::path const& folder)
{
    auto const copy = folder / "zoom";
    std::error_code error;
    std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << error.message();
    auto child = common::process::spawn({ .program = copy.string(), .arguments = { "120" } });
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
}

struct X11Driver {
    using Handle = xcb_window_t;

    X11Driver()
        : display(desktop(true).server ? desktop(true).server->display() : std::string(":0"))
        , windows(make_x11_window_list(display))
        , maker(display)
    {
    }

    WindowList& list() { return *windows; }
    Handle open(std::string title, std::optional<std::uint32_t> pid, bool mapped)
    {
        WindowMaker::Title t;
        if (!title.empty())
            t.net_wm_name = t.wm_name = title;
        return maker.open(t, pid, mapped);
    }
    void close(Handle window) { maker.close(window); }
    std::uint32_t zoom_pid()
    {
        if (!zoom)
            zoom.emplace(start_zoom(folder.path()));
        return static_cast<std::uint32_t>(zoom->pid());
    }

    std::string display;
    std::shared_ptr<WindowList> windows;
    WindowMaker maker;
    zarn::test::TempFolder folder { "zarn-zoom" };
    std::optional<common::process::Child> zoom;
};

TEST(WindowListX11, TitlesAreUtf8FromNetWmNameElseLatin1FromWmName)
{
    X11Driver driver;
    const std::string invalid = "Bad \xff title";
    driver.maker.open({ .net_wm_name = "R\xC3\xA9union \xE2\x9C\x93", .wm_name = "ignored" }, std::nullopt, true);
    driver.maker.open({ .net_wm_name = std::nullopt, .wm_name = "Caf\xE9" }, std::nullopt, true);
    driver.maker.open({ .net_wm_name = invalid, .wm_name = std::nullopt }, std::nullopt, true);
    const std::string cafe = "Caf\xC3\xA9";
    const std::string reunion = "R\xC3\xA9union \xE2\x9C\x93";
    const std::string repaired = "Bad \xEF\xBF\xBD title";
    auto windows = conformance::list_until(driver.list(), conformance::shows({ cafe, reunion, repaired }));
    EXPECT_TRUE(conformance::position(windows, cafe));
    EXPECT_TRUE(conformance::position(windows, reunion));
    EXPECT_TRUE(conformance::position(windows, repaired));
    EXPECT_FALSE(conformance::position(windows, "ignored"));
}

TEST(WindowListX11, WindowsVanishingDuringScansNeverEndTheProcess)
{
    X11Driver driver;
    driver.open("Steady window", std::nullopt, true);
    ASSERT_TRUE(conformance::position(
        conformance::list_until(driver.list(), conformance::shows({ "Steady window" })), "Steady window"));

    std::atomic<bool> stop = false;
    std::atomic<int> churned = 0;
    std::thread churn([&] {
        WindowMaker other(driver.display);
        while (!stop) {
            std::vector<xcb_window_t> made;
            for (int i = 0; i < 20; ++i)
                made.push_back(other.open({ .net_wm_name = "Fleeting", .wm_name = "Fleeting" }, 1, true));
            for (auto window : made)
                other.close(window);
            churned += 20;
        }
    });
    int scans = 0;
    for (; scans < 300; ++scans) {
        auto windows = driver.list().list_visible();
        ASSERT_TRUE(conformance::position(windows, "Steady window")) << "scan " << scans;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(scans, 300);
    EXPECT_GT(churned.load(), 0);
}

TEST(WindowListX11, WithoutAWindowManagerListsTheRootsChildrenFrontToBack)
{
    auto& bare = desktop(false);
    ASSERT_TRUE(bare.server);
    auto list = make_x11_window_list(bare.server->display());
    WindowMaker maker(bare.server->display());
    maker.open({ "Lower", "Lower" }, std::nullopt, true);
    maker.open({ "Upper", "Upper" }, std::nullopt, true);
    auto windows = conformance::list_until(*list, conformance::shows({ "Lower", "Upper" }));
    auto lower = conformance::position(windows, "Lower");
    auto upper = conformance::position(windows, "Upper");
    ASSERT_TRUE(lower && upper);
    EXPECT_LT(*upper, *lower);
}

TEST(WindowListX11, NoDisplayGivesAnEmptyList)
{
    auto list = make_x11_window_list(":4077");
    EXPECT_TRUE(list->list_visible().empty());
    EXPECT_TRUE(list->list_visible().empty());
}

}
}

namespace zarn::platform::windows::conformance {
using X11Implementations = ::testing::Types<zarn::platform::windows::X11Driver>;
INSTANTIATE_TYPED_TEST_SUITE_P(WindowListX11, WindowListConformance, X11Implementations);
}
