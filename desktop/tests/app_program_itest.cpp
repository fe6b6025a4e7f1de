// The whole program under a private X server: it shows the embedded page in its main window, a
// second launch with a deep link hands over to it and ends with exit code 0, and a termination
// signal (logout, shutdown, Ctrl+C) ends it as the tray's Quit does.
#include "desktop/app/run.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <chrono>
#include <thread>

#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
namespace process = common::process;

class AppProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto folder : { "home", "runtime", "data", "state" })
            std::filesystem::create_directories(temp_ / folder);
        std::filesystem::permissions(temp_ / "runtime", std::filesystem::perms::owner_all);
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

    std::optional<zarn::test::Screenshot> screenshot() { return zarn::test::take_screenshot(display_, temp_ / "screen.png"); }

    zarn::test::TempFolder temp_ { "zarn-program" };
    std::string display_;
    std::optional<zarn::test::XServer> xvfb_;
};

TEST_F(AppProgram, ShowsTheEmbeddedPageAndTakesOverASecondLaunch)
{
    auto first = process::spawn(program({}));
    ASSERT_TRUE(first) << first.error().message();

    // The page is rendered when the window holds its light background and the brand's dark title.
    bool is_rendered = false;
    for (int attempt = 0; attempt < 40 && !is_rendered; ++attempt) {
        std::this_thread::sleep_for(500ms);
        auto running = first->try_wait();
        ASSERT_TRUE(running && !running->has_value()) << "the program ended early";
        auto image = screenshot();
        if (!image)
            continue;
        zarn::test::Geometry const screen { .width = image->width, .height = image->height };
        auto const light = image->count(screen, [](std::array<int, 3> const& p) { return p[0] > 235 && p[1] > 235 && p[2] > 235; });
        auto const dark_text = image->count(screen, [](std::array<int, 3> const& p) {
            auto [r, g, b] = p;
            return !(r > 235 && g > 235 && b > 235) && r < 140 && g < 110 && b > 90 && b > g;
        });
        int const pixels = image->width * image->height;
        is_rendered = light > pixels / 3 && dark_text > 50;
    }
    EXPECT_TRUE(is_rendered) << "no rendered page seen on the screen";

    auto second = process::run_to_completion(program({ "qzx-desktop://auth/callback?code=1" }), { .time_limit = 15s });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->status.success()) << second->status.text();
    EXPECT_TRUE(first->try_wait().value_or(std::nullopt) == std::nullopt) << "the first instance must keep running";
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
