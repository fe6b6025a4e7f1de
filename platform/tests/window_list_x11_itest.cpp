// The X11 window list against Xvfb: with jwm (which publishes _NET_CLIENT_LIST_STACKING) for the
// shared suite, without a window manager for the root's own stacking order, and without the
// X-Resource extension for windows known only by their _NET_WM_PID. The test makes its windows over
// a connection of its own, as another program would, and has the windows of "zoom" made by a
// separate process (x_window_owner) so that the server knows that process as their owner.
#include "platform/windows/window_list.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "common/process/spawn.h"
#include "platform/tests/window_list_conformance.h"
#include "testing/eventually.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::platform::windows {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the manager goes before the server it shows on, and
// the folder it was given goes last.
struct Desktop {
    zarn::test::TempFolder folder { "zarn-window-list" };
    std::optional<zarn::test::XServer> server;
    std::optional<common::process::Child> manager;
};

enum class DesktopKind {
    Managed,          // jwm, with its client lists and WM_STATE
    Bare,             // no window manager
    WithoutClientIds, // no window manager, and a server without X-Resource
};

// One desktop per kind for the tests of this file, started at first use.
Desktop& desktop(DesktopKind kind)
{
    // Static, so a server outlives the test that started it and is reused by later tests of the
    // same kind. Tests therefore look for their own titles and do not assume an otherwise empty
    // desktop.
    static Desktop managed;
    static Desktop bare;
    static Desktop without_client_ids;
    Desktop& d = kind == DesktopKind::Managed ? managed : kind == DesktopKind::Bare ? bare : without_client_ids;
    // A failed start leaves `server` empty, so the next call tries again, and callers check it
    // before they use the display.
    if (!d.server) {
        std::vector<std::string> arguments;
        if (kind == DesktopKind::WithoutClientIds)
            arguments = { "-extension", "X-Resource" };
        auto started = zarn::test::XServer::start("800x600x24", arguments);
        EXPECT_TRUE(started) << started.error();
        if (!started)
            return d;
        d.server.emplace(std::move(*started));
        if (kind == DesktopKind::Managed) {
            // The manager needs a display to connect to, so the server has to be running by now.
            auto panel = zarn::test::start_tray_panel(d.server->display(), d.folder.path());
            EXPECT_TRUE(panel) << panel.error();
            if (panel)
                d.manager.emplace(std::move(*panel));
        }
    }
    return d;
}

// Asks with only_if_exists 0, so the server creates an atom it does not know yet. Each call waits
// for a round trip. Without a reply the result is XCB_NONE; the reply itself is allocated by xcb
// and freed by the caller.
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
        // xcb_connect() returns an object even when it fails, so failure has to be asked for
        // separately.
        EXPECT_EQ(xcb_connection_has_error(connection_), 0);
        // The root of the first screen: new windows become its children, and requests to the
        // manager are sent to it.
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        net_wm_name_ = atom(connection_, "_NET_WM_NAME");
        utf8_string_ = atom(connection_, "UTF8_STRING");
        net_wm_pid_ = atom(connection_, "_NET_WM_PID");
    }
    // The server destroys a client's windows when its connection closes, so a maker has to live as
    // long as its windows are wanted.
    ~WindowMaker() { xcb_disconnect(connection_); }
    // A copy would disconnect the same connection a second time.
    WindowMaker(WindowMaker const&) = delete;
    WindowMaker& operator=(WindowMaker const&) = delete;

    // An unset member leaves its property off the window altogether, which is not the same as
    // setting it to an empty string.
    struct Title {
        std::optional<std::string> net_wm_name; // UTF-8
        std::optional<std::string> wm_name;     // Latin-1 (STRING)
    };

    // Maps the window last, so that whoever reacts to the mapping already finds the title and the
    // pid. Nothing here waits for the server: the requests are sent by the flush, and a scan right
    // afterwards may still miss the window, which is why the tests read through
    // conformance::list_until().
    xcb_window_t open(Title const& title, std::optional<std::uint32_t> pid, bool mapped)
    {
        // The client picks the id from its own range, so it is known before the server has created
        // the window.
        xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 10, 10, 200, 100, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (title.net_wm_name)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, net_wm_name_, utf8_string_, 8,
                static_cast<std::uint32_t>(title.net_wm_name->size()), title.net_wm_name->data());
        if (title.wm_name)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                static_cast<std::uint32_t>(title.wm_name->size()), title.wm_name->data());
        // The length counts units of the given format: one 32-bit value here, but bytes for the
        // 8-bit titles above.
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

    // Asks the window manager, as a pager or the window's own program would: ICCCM's
    // WM_CHANGE_STATE to IconicState.
    void minimise(xcb_window_t window) { send_to_manager(window, atom(connection_, "WM_CHANGE_STATE"), 3); }
    // EWMH's _NET_WM_DESKTOP: onto workspace `number` (counted from 0).
    void move_to_workspace(xcb_window_t window, std::uint32_t number)
    {
        send_to_manager(window, atom(connection_, "_NET_WM_DESKTOP"), number);
    }
    // What a program does to hide a window without closing it (ICCCM): unmap it and tell the
    // manager with a synthetic UnmapNotify.
    void withdraw(xcb_window_t window)
    {
        xcb_unmap_window(connection_, window);
        xcb_unmap_notify_event_t event {};
        event.response_type = XCB_UNMAP_NOTIFY;
        event.event = root_;
        event.window = window;
        xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<char const*>(&event));
        xcb_flush(connection_);
    }

    // The 32-bit values of a window's property; empty when it has none.
    std::vector<std::uint32_t> property(xcb_window_t window, char const* name)
    {
        // Reads at most 1024 units of four bytes, so a longer property would be cut off there.
        auto* reply = xcb_get_property_reply(connection_,
            xcb_get_property(connection_, 0, window, atom(connection_, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        std::vector<std::uint32_t> values;
        // A property that does not exist answers with format 0, and a window that is gone gives no
        // reply; both leave the vector empty, as does a property of 8-bit or 16-bit values.
        if (reply != nullptr && reply->format == 32) {
            auto* first = static_cast<std::uint32_t const*>(xcb_get_property_value(reply));
            // The value length is in bytes: 12 bytes are 12 / 4 = 3 values. They are copied out
            // because `first` points into the reply, which is freed below.
            values.assign(first, first + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }

    // Viewable means that the window and all its ancestors are mapped, so a window inside an
    // unmapped frame does not count even if it is mapped itself. A window that no longer exists
    // gives no reply and counts as not viewable.
    bool is_viewable(xcb_window_t window)
    {
        auto* reply
            = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        bool const viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return viewable;
    }

    xcb_window_t root() const { return root_; }
    xcb_connection_t* connection() const { return connection_; }

private:
    // Requests to a manager go to the root, not to the window they concern, which is named inside
    // the event. The mask selects the receivers: clients that listen for substructure events on
    // the root, as a window manager does.
    void send_to_manager(xcb_window_t window, xcb_atom_t type, std::uint32_t value)
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        event.data.data32[0] = value;
        event.data.data32[1] = 1; // the request comes from an application
        xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<char const*>(&event));
        xcb_flush(connection_);
    }

    // Owned by this object and closed in the destructor, so what connection() gives out must not
    // be used after that.
    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    // These three are interned once because open() uses them for each window; the other atoms are
    // looked up at each use.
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
    // The argument is in seconds: the process ends by itself after two minutes, so a test using it
    // has to be done by then.
    auto child = common::process::spawn({ .program = copy.string(), .arguments = { "120" } });
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
}

// Another program that makes windows when asked: x_window_owner copied under the name `name`.
class WindowOwner {
public:
    WindowOwner(std::filesystem::path const& folder, std::string const& name, std::string const& display)
    {
        auto const copy = folder / name;
        std::error_code error;
        std::filesystem::copy_file(
            ZARN_X_WINDOW_OWNER_PATH, copy, std::filesystem::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << error.message();
        auto child = common::process::spawn({ .program = copy.string(),
            .arguments = { display },
            .stdin_mode = common::process::Stdio::Pipe,
            .stdout_mode = common::process::Stdio::Pipe });
        EXPECT_TRUE(child) << child.error().message();
        // After a failed spawn `child_` stays empty, and pid() then answers 0, which no spawned
        // process has.
        if (child) {
            // The pipe ends are taken out before the child is moved. The program runs until its
            // standard input ends, so `input_` has to stay open while its windows are wanted.
            input_ = child->take_stdin();
            output_ = child->take_stdout();
            child_.emplace(std::move(*child));
        }
    }

    std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }

    // A window of this program; `claim` is what it writes into _NET_WM_PID (none: nothing).
    xcb_window_t open(std::string const& title, std::optional<std::uint32_t> claim, bool mapped)
    {
        // No claim and a claim of 0 give the same line, since 0 tells the program to leave
        // _NET_WM_PID out: a mapped "Notes" without a claim becomes "open 1 0 Notes". The title
        // comes last because it may contain spaces; a line break in it would start another
        // command.
        std::string const line = fmt::format("open {} {} {}\n", mapped ? 1 : 0, claim.value_or(0), title);
        EXPECT_EQ(::write(input_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // The program answers after a round trip to the server, so the window exists by now and
        // other connections can use its id.
        return static_cast<xcb_window_t>(std::stoul(read_line()));
    }

private:
    // Returns one line of the program's output without its newline, waiting up to 20 seconds.
    // Without an answer the test is marked failed and the result is "0", so that open() still has
    // a number to parse and returns 0.
    std::string read_line()
    {
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            // Waits in steps of 100 ms, so that the deadline is looked at even when nothing
            // arrives.
            pollfd ready { .fd = output_.get(), .events = POLLIN, .revents = 0 };
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char bytes[64];
            ssize_t const got = ::read(output_.get(), bytes, sizeof bytes);
            // End of file or a read error: no more output can be expected, so there is no point in
            // waiting for the deadline.
            if (got <= 0)
                break;
            buffer_.append(bytes, static_cast<std::size_t>(got));
        }
        // One read may bring more than a line: with "12\n34" buffered, "12" is returned and "34"
        // stays for the next call. Without a newline the buffer is emptied, so a partial answer
        // cannot end up in front of a later one.
        auto const end = buffer_.find('\n');
        EXPECT_NE(end, std::string::npos) << "x_window_owner did not answer";
        std::string line = end == std::string::npos ? "0" : buffer_.substr(0, end);
        buffer_.erase(0, end == std::string::npos ? buffer_.size() : end + 1);
        return line;
    }

    // Declared before the pipe ends and so destroyed after them.
    std::optional<common::process::Child> child_;
    common::process::OwnedFd input_;
    common::process::OwnedFd output_;
    std::string buffer_;
};

// Gives the shared suite the same interface as the fake's driver, but with real windows: `windows`
// is the list under test, while `maker` and `zoom` act on the same display through connections of
// their own.
struct X11Driver {
    using Handle = xcb_window_t;

    explicit X11Driver(DesktopKind kind = DesktopKind::Managed)
        : display(desktop(kind).server ? desktop(kind).server->display() : std::string(":0"))
        , windows(make_x11_window_list(display))
        , maker(display)
    {
    }

    WindowList& list() { return *windows; }
    // The window of "zoom" is made by the zoom program itself, which is what the server answers
    // for; the others by this test's connection.
    Handle open(std::string title, std::optional<std::uint32_t> pid, bool mapped)
    {
        // There is no zoom to ask until zoom_pid() has been called. A window with any other pid
        // comes from `maker`, where the pid is just what the window claims in _NET_WM_PID.
        if (zoom && pid == zoom->pid())
            return zoom->open(title, pid, mapped);
        WindowMaker::Title t;
        // An empty title sets neither property, so the window has no title at all rather than an
        // empty one.
        if (!title.empty())
            t.net_wm_name = t.wm_name = title;
        return maker.open(t, pid, mapped);
    }
    // Destroying a window takes just its id, so this connection can also close one that zoom made.
    void close(Handle window) { maker.close(window); }
    std::uint32_t zoom_pid()
    {
        // Started at the first call and kept, so later calls give the same pid.
        if (!zoom)
            zoom.emplace(folder.path(), "zoom", display);
        return zoom->pid();
    }

    // Declared before `windows` and `maker`, which are initialised from it.
    std::string display;
    std::shared_ptr<WindowList> windows;
    WindowMaker maker;
    // Declared before `zoom`, so that it outlives the program whose executable lies in it.
    zarn::test::TempFolder folder { "zarn-zoom" };
    std::optional<WindowOwner> zoom;
};

TEST(WindowListX11, TheOwnerIsTheProcessBehindTheWindowsClientWhateverTheWindowClaims)
{
    X11Driver driver;
    // Has to come first: it starts the program that the loop below reaches through `driver.zoom`.
    std::uint32_t const zoom = driver.zoom_pid();
    auto const self = static_cast<std::uint32_t>(::getpid());
    // This process makes the unclaimed window over its own connection, so the expected exe is the
    // test binary's file name.
    std::string const own_exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    // `claim` is what the window says of itself; `pid` and `exe` are what the list has to answer.
    struct Row {
        std::string title;
        bool is_made_by_zoom;
        std::optional<std::uint32_t> claim; // its _NET_WM_PID
        std::uint32_t pid;
        std::string exe;
    };
    std::vector<Row> const rows = {
        // A sandboxed program writes its pid inside the sandbox: out here that is another process
        // (1 is init) or none at all (above any pid_max).
        { "Zoom Meeting claiming init", true, 1, zoom, "zoom" },
        { "Zoom Meeting claiming no process", true, 99'999'999, zoom, "zoom" },
        // A window that names no process still has one.
        { "Unclaimed notes", false, std::nullopt, self, own_exe },
    };
    std::vector<std::string> titles;
    for (auto const& row : rows) {
        // Bypasses driver.open(), which hands a window to zoom just when the pid is zoom's own and
        // so could not make one with a false claim.
        if (row.is_made_by_zoom)
            driver.zoom->open(row.title, row.claim, true);
        else
            driver.maker.open({ row.title, row.title }, row.claim, true);
        titles.push_back(row.title);
    }
    auto windows = conformance::list_until(driver.list(), conformance::shows(titles));
    for (auto const& row : rows) {
        SCOPED_TRACE(row.title);
        auto at = conformance::position(windows, row.title);
        ASSERT_TRUE(at);
        EXPECT_EQ(windows[*at].pid, std::optional<std::uint32_t>(row.pid));
        EXPECT_EQ(windows[*at].exe, row.exe);
    }
}

TEST(WindowListX11, WithoutTheResourceExtensionTheWindowsOwnClaimNamesTheOwner)
{
    X11Driver driver(DesktopKind::WithoutClientIds);
    ASSERT_TRUE(desktop(DesktopKind::WithoutClientIds).server);
    // This process never talks to the display. Both windows below come from the test's connection,
    // so the claim is the sole link between a window and zoom.
    auto zoom = start_zoom(driver.folder.path());
    auto const zoom_pid = static_cast<std::uint32_t>(zoom.pid());
    driver.maker.open({ "Claimed by zoom", "Claimed by zoom" }, zoom_pid, true);
    driver.maker.open({ "Unclaimed", "Unclaimed" }, std::nullopt, true);
    auto windows = conformance::list_until(driver.list(), conformance::shows({ "Claimed by zoom", "Unclaimed" }));
    auto claimed = conformance::position(windows, "Claimed by zoom");
    auto unclaimed = conformance::position(windows, "Unclaimed");
    ASSERT_TRUE(claimed && unclaimed);
    EXPECT_EQ(windows[*claimed].pid, std::optional<std::uint32_t>(zoom_pid));
    EXPECT_EQ(windows[*claimed].exe, "zoom");
    // With neither a claim nor an answer from the server the owner is unknown, yet the window is
    // still listed.
    EXPECT_EQ(windows[*unclaimed].pid, std::nullopt);
    EXPECT_EQ(windows[*unclaimed].exe, "");
}

TEST(WindowListX11, MinimisedWindowsAndThoseOnAnotherWorkspaceCountWithdrawnOnesDoNot)
{
    X11Driver driver;
    WindowMaker& maker = driver.maker;
    auto const minimised = maker.open({ "Minimised meeting", "Minimised meeting" }, std::nullopt, true);
    auto const elsewhere = maker.open({ "Meeting elsewhere", "Meeting elsewhere" }, std::nullopt, true);
    auto const withdrawn = maker.open({ "Withdrawn meeting", "Withdrawn meeting" }, std::nullopt, true);
    auto const all_shown = conformance::shows({ "Minimised meeting", "Meeting elsewhere", "Withdrawn meeting" });
    // All three have to be listed before anything changes; otherwise the withdrawn one could be
    // missing later simply because it had never appeared.
    ASSERT_TRUE(all_shown(conformance::list_until(driver.list(), all_shown)));

    maker.minimise(minimised);
    // Workspaces count from 0, so this is the second one.
    maker.move_to_workspace(elsewhere, 1);
    maker.withdraw(withdrawn);
    // The manager has done each: none of the three is on the screen any more.
    auto const in_client_list = [&](xcb_window_t window) {
        auto const clients = maker.property(maker.root(), "_NET_CLIENT_LIST");
        return std::find(clients.begin(), clients.end(), window) != clients.end();
    };
    // Waits for both signs, the recorded state and the window leaving the screen, so that the scan
    // below does not run halfway through the change.
    ASSERT_TRUE(zarn::test::eventually([&] {
        auto const state = maker.property(minimised, "WM_STATE");
        return !state.empty() && state[0] == 3 && !maker.is_viewable(minimised); // IconicState
    }));
    ASSERT_TRUE(zarn::test::eventually([&] {
        return maker.property(elsewhere, "_NET_WM_DESKTOP") == std::vector<std::uint32_t> { 1 }
        && !maker.is_viewable(elsewhere);
    }));
    // Not being viewable would not tell this window from the minimised one, so its removal from
    // the manager's client list is what counts.
    ASSERT_TRUE(zarn::test::eventually([&] { return !in_client_list(withdrawn); }));

    // The condition decides when the waiting can stop; the expectations below repeat it one by one
    // to show which part failed.
    auto windows = conformance::list_until(driver.list(), [](auto const& w) {
        return conformance::position(w, "Minimised meeting") && conformance::position(w, "Meeting elsewhere")
            && !conformance::position(w, "Withdrawn meeting");
    });
    EXPECT_TRUE(conformance::position(windows, "Minimised meeting"));
    EXPECT_TRUE(conformance::position(windows, "Meeting elsewhere"));
    EXPECT_FALSE(conformance::position(windows, "Withdrawn meeting"));
}

TEST(WindowListX11, TitlesAreUtf8FromNetWmNameElseLatin1FromWmName)
{
    X11Driver driver;
    // The byte 0xFF cannot occur in UTF-8, so this title is broken at exactly one place.
    const std::string invalid = "Bad \xff title";
    driver.maker.open({ .net_wm_name = "R\xC3\xA9union \xE2\x9C\x93", .wm_name = "ignored" }, std::nullopt, true);
    // In Latin-1 the single byte E9 is an e with an acute accent; the list has to give it as the
    // two UTF-8 bytes C3 A9.
    driver.maker.open({ .net_wm_name = std::nullopt, .wm_name = "Caf\xE9" }, std::nullopt, true);
    driver.maker.open({ .net_wm_name = invalid, .wm_name = std::nullopt }, std::nullopt, true);
    const std::string cafe = "Caf\xC3\xA9";
    const std::string reunion = "R\xC3\xA9union \xE2\x9C\x93";
    // EF BF BD is U+FFFD, the replacement character, standing in for the one bad byte while the
    // text around it is kept.
    const std::string repaired = "Bad \xEF\xBF\xBD title";
    auto windows = conformance::list_until(driver.list(), conformance::shows({ cafe, reunion, repaired }));
    EXPECT_TRUE(conformance::position(windows, cafe));
    EXPECT_TRUE(conformance::position(windows, reunion));
    EXPECT_TRUE(conformance::position(windows, repaired));
    // WM_NAME must not show up, either instead of _NET_WM_NAME or as an entry of its own.
    EXPECT_FALSE(conformance::position(windows, "ignored"));
}

TEST(WindowListX11, WindowsVanishingDuringScansNeverEndTheProcess)
{
    X11Driver driver;
    // Opened and seen before the churn begins, so each later scan has to contain it.
    driver.open("Steady window", std::nullopt, true);
    ASSERT_TRUE(conformance::position(
        conformance::list_until(driver.list(), conformance::shows({ "Steady window" })), "Steady window"));

    std::atomic<bool> stop = false;
    std::atomic<int> churned = 0;
    std::thread churn([&] {
        // A connection of its own, made on this thread, so the churn reaches the server as another
        // client's and can fall between any two requests of a scan.
        WindowMaker other(driver.display);
        while (!stop) {
            // Windows are destroyed right after a batch of 20 is made, so a scan can get the id of
            // a window that is gone by the time it asks for the title.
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
        auto windows = driver.list().list_windows();
        ASSERT_TRUE(conformance::position(windows, "Steady window")) << "scan " << scans;
    }
    // The flag is read once per batch, so join() waits until the current 20 windows are closed.
    stop = true;
    churn.join();
    EXPECT_EQ(scans, 300);
    // Without this the scans could have passed with no window ever vanishing.
    EXPECT_GT(churned.load(), 0);
}

TEST(WindowListX11, WithoutAWindowManagerListsTheRootsChildrenFrontToBack)
{
    auto& bare = desktop(DesktopKind::Bare);
    ASSERT_TRUE(bare.server);
    auto list = make_x11_window_list(bare.server->display());
    WindowMaker maker(bare.server->display());
    // The server puts a new window on top of its siblings, so without a manager the one opened
    // second is in front.
    maker.open({ "Lower", "Lower" }, std::nullopt, true);
    maker.open({ "Upper", "Upper" }, std::nullopt, true);
    auto windows = conformance::list_until(*list, conformance::shows({ "Lower", "Upper" }));
    auto lower = conformance::position(windows, "Lower");
    auto upper = conformance::position(windows, "Upper");
    ASSERT_TRUE(lower && upper);
    // A smaller position is nearer the front.
    EXPECT_LT(*upper, *lower);
}

TEST(WindowListX11, NoDisplayGivesAnEmptyList)
{
    auto list = make_x11_window_list(":4077");
    EXPECT_TRUE(list->list_windows().empty());
    // Asked a second time because a failed connection must not upset later scans either.
    EXPECT_TRUE(list->list_windows().empty());
}

}
}

namespace zarn::platform::windows::conformance {
using X11Implementations = ::testing::Types<zarn::platform::windows::X11Driver>;
// The macro uses names generated where the suite is defined, so it has to stand in the suite's
// namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(WindowListX11, WindowListConformance, X11Implementations);
}
