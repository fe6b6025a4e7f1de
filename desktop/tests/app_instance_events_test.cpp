/*
 * Checks how the program reacts to close requests, to a second launch and to the deep link section
 * of its configuration. The fixture wires the fake shell's window events to on_main_window_event,
 * so a close request travels through the real handler and its effect is read back from the fake.
 * Second launches are passed straight to on_second_instance, and the scheme list is tested on its
 * own without a shell.
 */
#include "desktop/app/instance_events.h"

#include <gtest/gtest.h>

#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "desktop/app/main_window.h"
#include "platform/shell/shell_fake.h"

namespace zarn::desktop {
namespace {

using platform::shell::ShellFake;
using platform::shell::ShellHooks;
using platform::shell::WindowEvent;

const std::vector<std::string> schemes { "qzx-desktop" };

class AppInstanceEvents : public ::testing::Test {
protected:
    AppInstanceEvents()
    {
        // The lambda looks at shell_ only when an event arrives, which lets the hooks be filled in
        // before the shell that takes them exists.
        hooks_.window_events
            = [this](std::string_view label, WindowEvent& event) { on_main_window_event(*shell_, label, event); };
        shell_ = std::make_unique<ShellFake>(hooks_);
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
        EXPECT_TRUE(shell_->create_window({ .label = "recorder-bar", .page = "recorder-bar.html" }));
    }

    ShellHooks hooks_;
    std::unique_ptr<ShellFake> shell_;
};

TEST_F(AppInstanceEvents, ClosingTheMainWindowHidesIt)
{
    ASSERT_TRUE(shell_->request_close("main"));
    // The window has to survive the close request, or show_main_window would have nothing to bring
    // back.
    EXPECT_TRUE(shell_->has_window("main"));
    EXPECT_EQ(shell_->is_window_visible("main"), false);
    show_main_window(*shell_);
    EXPECT_EQ(shell_->is_window_visible("main"), true);
}

TEST_F(AppInstanceEvents, ClosingTheRecorderBarIsNotRefused)
{
    ASSERT_TRUE(shell_->request_close("recorder-bar"));
    EXPECT_FALSE(shell_->has_window("recorder-bar"));
}

TEST_F(AppInstanceEvents, SecondLaunchWithADeepLinkEmitsItAndShowsTheMainWindow)
{
    ASSERT_TRUE(shell_->minimize_window("main"));
    ASSERT_TRUE(shell_->hide_window("main"));
    // The scheme is in mixed case on purpose: it still has to match, and the emitted address
    // carries it in lower case.
    const std::vector<std::string> arguments { "/usr/bin/zarn-edge", "QZX-Desktop://auth/callback?code=abc" };
    on_second_instance(*shell_, schemes, arguments, "/home/user");

    auto emitted = shell_->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "deep-link://new-url");
    EXPECT_FALSE(emitted[0].target.has_value());
    EXPECT_EQ(common::json::write(emitted[0].payload), R"(["qzx-desktop://auth/callback?code=abc"])");
    EXPECT_EQ(shell_->is_window_visible("main"), true);
    EXPECT_EQ(shell_->is_window_minimized("main"), false);
}

TEST_F(AppInstanceEvents, SecondLaunchWithoutADeepLinkOnlyShowsTheMainWindow)
{
    // Nothing is emitted for a missing argument, a text that is no address, a foreign scheme, or
    // two links at once, even though each of the two would match.
    const std::vector<std::vector<std::string>> launches {
        { "/usr/bin/zarn-edge" },
        { "/usr/bin/zarn-edge", "not a url" },
        { "/usr/bin/zarn-edge", "https://example.com/" },
        { "/usr/bin/zarn-edge", "qzx-desktop://a", "qzx-desktop://b" },
    };
    for (auto const& arguments : launches) {
        SCOPED_TRACE(arguments.size() > 1 ? arguments[1] : "no argument");
        // Hiding the window again makes each round prove that its own launch showed it.
        ASSERT_TRUE(shell_->hide_window("main"));
        on_second_instance(*shell_, schemes, arguments, "/");
        EXPECT_TRUE(shell_->emitted().empty());
        EXPECT_EQ(shell_->is_window_visible("main"), true);
    }
}

TEST(AppDeepLinkSchemes, FlattensTheDesktopEntriesInOrder)
{
    using common::json::Value;
    struct Case {
        char const* section;
        std::vector<std::string> schemes;
    };
    // Both "desktop" and "schemes" may be a single value or a list. Entries without schemes add
    // nothing, and members that are not strings are dropped, so [1,"ok",null] gives just "ok".
    const Case cases[] = {
        { R"({"desktop":{"schemes":["qzx-desktop"]}})", { "qzx-desktop" } },
        { R"({"desktop":{"schemes":"one"}})", { "one" } },
        { R"({"desktop":[{"schemes":["a","b"]},{"schemes":"c"},{"other":1}]})", { "a", "b", "c" } },
        { R"({"mobile":[{"host":"x"}]})", {} },
        { R"({"desktop":{"schemes":[1,"ok",null]}})", { "ok" } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.section);
        Value section = Value::parse(entry.section);
        EXPECT_EQ(desktop_deep_link_schemes(&section), entry.schemes);
    }
    EXPECT_TRUE(desktop_deep_link_schemes(nullptr).empty());
}

}
}
