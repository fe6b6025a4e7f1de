// The whole program under a private X server and a private session bus: it shows the embedded page
// in its main window under the product's name, a second launch with a deep link hands over to it
// and ends with exit code 0, a termination signal (logout, shutdown, Ctrl+C) ends it as the tray's
// Quit does, and nothing it started outlives the session.
#include "desktop/app/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "testing/keyring_daemon.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::desktop {
namespace {

// "pid name" of every process whose environment holds `entry` ("NAME=value").
std::vector<std::string> processes_with_environment(std::string const& entry)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto const& process : std::filesystem::directory_iterator("/proc", error)) {
        std::string const pid = process.path().filename().string();
        if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream environ(process.path() / "environ", std::ios::binary);
        std::string variable;
        bool has_entry = false;
        while (std::getline(environ, variable, '\0'))
            has_entry = has_entry || variable == entry;
        if (!has_entry)
            continue;
        std::ifstream comm(process.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found.push_back(pid + " " + name);
    }
    return found;
}

using namespace std::chrono_literals;
namespace process = common::process;

class AppProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto folder : { "home", "runtime", "data", "state" })
            std::filesystem::create_directories(temp_ / folder);
        std::filesystem::permissions(temp_ / "runtime", std::filesystem::perms::owner_all);
        // A session bus of the test's own: without one the toolkit would start the user's
        // (dbus-launch) and the accessibility bus, which outlive the program. This one starts
        // nothing by activation and ends with the test.
        auto bus = zarn::test::KeyringDaemon::start(temp_ / "bus", { .with_keyring = false });
        ASSERT_TRUE(bus) << bus.error();
        bus_ = std::move(*bus);
        auto xvfb = zarn::test::XServer::start("1600x1000x24");
        ASSERT_TRUE(xvfb) << xvfb.error();
        xvfb_.emplace(std::move(*xvfb));
        display_ = xvfb_->display();
    }

    process::SpawnOptions program(std::vector<std::string> arguments)
    {
        process::SpawnOptions options { .program = ZARN_EDGE_EXECUTABLE, .arguments = std::move(arguments) };
        options.environment_additions = {
            { "DISPLAY", display_ },
            { "DBUS_SESSION_BUS_ADDRESS", bus_->bus_address() },
            { "HOME", (temp_ / "home").string() },
            { "XDG_RUNTIME_DIR", (temp_ / "runtime").string() },
            { "XDG_DATA_HOME", (temp_ / "data").string() },
            { "XDG_STATE_HOME", (temp_ / "state").string() },
            { "ZARN_LOG", "warn" },
        };
        options.stdout_mode = process::Stdio::Null;
        options.stderr_mode = process::Stdio::Null;
        return options;
    }

    // Waits up to 20 s for the page to be drawn: the window holds its light background and the
    // brand's dark title. False also when the program ends first.
    bool wait_for_page(process::Child& running_program)
    {
        for (int attempt = 0; attempt < 40; ++attempt) {
            std::this_thread::sleep_for(500ms);
            auto running = running_program.try_wait();
            if (!running || running->has_value())
                return false;
            auto image = screenshot();
            if (!image)
                continue;
            zarn::test::Geometry const screen { .width = image->width, .height = image->height };
            auto const light = image->count(
                screen, [](std::array<int, 3> const& p) { return p[0] > 235 && p[1] > 235 && p[2] > 235; });
            auto const dark_text = image->count(screen, [](std::array<int, 3> const& p) {
                auto [r, g, b] = p;
                return !(r > 235 && g > 235 && b > 235) && r < 140 && g < 110 && b > 90 && b > g;
            });
            int const pixels = image->width * image->height;
            if (light > pixels / 3 && dark_text > 50)
                return true;
        }
        return false;
    }

    // Ends what the fixture started for the program: its session bus and X server.
    void end_session()
    {
        bus_.reset();
        xvfb_.reset();
    }

    std::optional<zarn::test::Screenshot> screenshot()
    {
        return zarn::test::take_screenshot(display_, temp_ / "screen.png");
    }

    zarn::test::TempFolder temp_ { "zarn-program" };
    std::string display_;
    std::unique_ptr<zarn::test::KeyringDaemon> bus_;
    std::optional<zarn::test::XServer> xvfb_;
};

TEST_F(AppProgram, ShowsTheEmbeddedPageAndTakesOverASecondLaunch)
{
    auto first = process::spawn(program({}));
    ASSERT_TRUE(first) << first.error().message();

    EXPECT_TRUE(wait_for_page(*first)) << "no rendered page seen on the screen, or the program ended early";

    // The taskbar, the window and the desktop entry name the product alike: the entry's
    // StartupWMClass is the class of the window's WM_CLASS ("instance", "class").
    std::string const entry_path = (temp_ / "data" / "applications" / "dev.zarn.desktop-handler.desktop").string();
    std::string startup_class;
    for (int attempt = 0; attempt < 40 && startup_class.empty(); ++attempt) {
        std::ifstream entry(entry_path);
        for (std::string line; std::getline(entry, line);)
            if (line.starts_with("StartupWMClass="))
                startup_class = line.substr(line.find('=') + 1);
        if (startup_class.empty())
            std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(startup_class, "Quillomert") << entry_path;
    std::string const wm_class
        = zarn::test::run_text("xprop", { "-display", display_, "-name", "Quillomert", "WM_CLASS" });
    EXPECT_EQ(wm_class, "WM_CLASS(STRING) = \"quillomert\", \"" + startup_class + "\"\n");

    auto second = process::run_to_completion(program({ "qzx-desktop://auth/callback?code=1" }), { .time_limit = 15s });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->status.success()) << second->status.text();
    EXPECT_TRUE(first->try_wait().value_or(std::nullopt) == std::nullopt) << "the first instance must keep running";
}

TEST_F(AppProgram, LeavesNoDaemonBehind)
{
    {
        auto first = process::spawn(program({}));
        ASSERT_TRUE(first) << first.error().message();
        // By the time the page is drawn the toolkit has reached for a session bus and the
        // accessibility bus.
        ASSERT_TRUE(wait_for_page(*first)) << "no rendered page seen on the screen, or the program ended early";
    }
    end_session();

    // Whatever the program started carries its HOME; give the killed program's helpers a moment.
    std::vector<std::string> left;
    for (int attempt = 0; attempt < 20; ++attempt) {
        left = processes_with_environment("HOME=" + (temp_ / "home").string());
        if (left.empty())
            break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(left.empty()) << "left running: " << fmt::format("{}", fmt::join(left, ", "));
}

TEST_F(AppProgram, TerminationSignalsEndItWithZeroAndRemoveTheInstanceSocket)
{
    std::filesystem::path const socket = temp_ / "runtime" / "dev.zarn.desktop" / "instance.sock";
    for (int signal_number : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(testing::Message() << "signal " << signal_number);
        auto running = process::spawn(program({}));
        ASSERT_TRUE(running) << running.error().message();
        // The socket is there once the program owns the instance (its handlers are set by then).
        bool is_listening = false;
        for (int attempt = 0; attempt < 300 && !is_listening; ++attempt) {
            std::this_thread::sleep_for(100ms);
            is_listening = std::filesystem::exists(socket);
        }
        ASSERT_TRUE(is_listening) << "no instance socket";
        // Once the window is up, so that the signal meets the running loop.
        std::this_thread::sleep_for(2s);
        ASSERT_EQ(::kill(running->pid(), signal_number), 0);
        auto ended = running->wait_for(60s);
        ASSERT_TRUE(ended && *ended) << "the program did not end";
        EXPECT_EQ((*ended)->code(), 0) << (*ended)->text();
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

}
}
