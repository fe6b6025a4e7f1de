// The native interface on a real X server, for the integration tests of the tray and the recorder
// bar: one private Xvfb for the process (GTK opens its display once and keeps it), the GTK shell
// with the shell's window commands in the real dispatcher, and what X itself says of the windows
// (xwininfo) and of the screen (a screenshot read back from PNG).
//
// Each test runs with our display, a private runtime folder and a session bus address that leads
// nowhere, so nothing of the machine's session (or of an earlier test's) takes part; the variables
// are put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "common/process/spawn.h"
#include "desktop/app/instance_events.h"
#include "desktop/commands/window_commands.h"
#include "desktop/dispatcher/dispatcher.h"
#include "desktop/native_ui/native_ui.h"
#include "desktop/recorder_bar/recorder_bar_ui.h"
#include "desktop/tray/tray_ui.h"
#include "platform/shell/shell_gtk.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::desktop::xtest {

using namespace std::chrono_literals;
using common::json::Value;
namespace process = common::process;
namespace shell_ns = platform::shell;

inline constexpr int screen_width = 1280;
inline constexpr int screen_height = 1024;

// One private X server for the whole process: GTK opens its display once and keeps it.
class PrivateDisplay {
public:
    // ":N", or empty when Xvfb could not start.
    static std::string const& name()
    {
        static PrivateDisplay display;
        return display.name_;
    }

private:
    PrivateDisplay()
    {
        auto started
            = zarn::test::XServer::start(std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24");
        if (!started)
            return;
        server_.emplace(std::move(*started));
        name_ = server_->display();
    }

    std::optional<zarn::test::XServer> server_;
    std::string name_;
};

using zarn::test::docked_window;
using zarn::test::Geometry;
using zarn::test::run_text;
using zarn::test::Screenshot;
using zarn::test::take_screenshot;
using zarn::test::x_window_geometry;

class Reply final : public shell_ns::Responder {
public:
    explicit Reply(std::shared_ptr<std::optional<Value>> out)
        : out_(std::move(out))
    {
    }
    void resolve(Value reply) override { *out_ = std::move(reply); }
    void reject(Value error) override { *out_ = Value { { "error", std::move(error) } }; }

private:
    std::shared_ptr<std::optional<Value>> out_;
};

class NoChannels final : public shell_ns::ChannelSource {
public:
    std::shared_ptr<shell_ns::Channel> channel(std::uint64_t) override { return nullptr; }
};

// The GTK shell with the shell's window commands and a NativeUi whose tray comes from
// `tray_factory()`.
class GtkUiFixture : public ::testing::Test {
protected:
    virtual shell_ns::TrayFactory tray_factory() = 0;

    void SetUp() override
    {
        display_ = PrivateDisplay::name();
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        std::filesystem::create_directories(temp_ / "runtime");
        std::filesystem::permissions(temp_ / "runtime", std::filesystem::perms::owner_all);
        environment_.set("DISPLAY", display_);
        environment_.set("GDK_BACKEND", "x11");
        environment_.unset("WAYLAND_DISPLAY");
        environment_.set("XDG_RUNTIME_DIR", (temp_ / "runtime").string());
        environment_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_ / "no-bus").string());

        auto folders = common::files::DataFolders::create(
            "dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME" || name == "XDG_STATE_HOME")
                    return (temp_ / "data").string();
                return std::nullopt;
            });
        ASSERT_TRUE(folders) << folders.error();

        ui_ = std::make_shared<NativeUi>(NativeUiSettings {
            .brand_short_name = "QzX",
            .notification_app_name = "Quillomert",
            .recording = {},
            .make_tray = tray_factory(),
            .run_blocking = {},
            .text =
                [](std::string_view key) {
                    return NativeStrings::load(english_native_texts(), french_native_texts(), false).text(key);
                },
        });
        CommandBodies bodies;
        ASSERT_TRUE(register_shell_window_commands(bodies,
            std::make_shared<const ShellWindowCommandServices>(
                ShellWindowCommandServices { .ui = ui_, .data_folders = *folders })));
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));

        auto created = shell_ns::ShellGtk::create(shell_ns::ShellGtkOptions {
            .hooks = shell_ns::ShellHooks {
                .invoke = [this](shell_ns::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); },
                .assets =
                    [](std::string_view) {
                        return shell_ns::AssetResponse { .status = 200,
                            .headers = { { "Content-Type", "text/html; charset=utf-8" } },
                            .body
                            = std::string("<!doctype html><html><body style='background:#c02020'></body></html>") };
                    },
                .access_check = {},
                .window_events =
                    [this](std::string_view label, shell_ns::WindowEvent& event) {
                        if (shell_)
                            on_main_window_event(*shell_, label, event);
                    },
            } });
        ASSERT_TRUE(created) << created.error();
        shell_ = std::move(*created);
        ui_->attach_shell(*shell_);
    }

    void TearDown() override
    {
        // The tray goes while the shell still runs, as at the program's exit.
        dispatcher_.reset();
        ui_.reset();
        shell_.reset();
        environment_.restore();
    }

    // The command as a page of window "main" sends it; synchronous, so settled on return.
    Value command(std::string name, Value arguments = Value::object())
    {
        auto out = std::make_shared<std::optional<Value>>();
        shell_ns::InvokeCall call {
            .command = std::move(name),
            .payload = std::move(arguments),
            .window_label = "main",
            .responder = std::make_unique<Reply>(out),
            .channels = std::make_shared<NoChannels>(),
        };
        EXPECT_TRUE(dispatcher_->invoke_handler(std::move(call)));
        EXPECT_TRUE(out->has_value());
        return out->value_or(Value("unsettled"));
    }

    // Runs the loop in slices until `done` holds after one (or 10 s pass); whether it held.
    bool run_until(std::function<bool()> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            shell_->run_until([] { return false; }, 50ms);
            if (done())
                return true;
        }
        return false;
    }

    zarn::test::TempFolder temp_ { "zarn-ui-x" };
    // The variables SetUp changes for this test; TearDown puts them back.
    zarn::test::ScopedEnvironment environment_;
    std::string display_;
    common::async::Runtime runtime_;
    std::shared_ptr<NativeUi> ui_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<shell_ns::ShellGtk> shell_;
};

}
