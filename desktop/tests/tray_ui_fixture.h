// The native interface as the program assembles it, over the in-memory shell and tray: the
// NativeUi with recording hooks the test controls, the shell's window commands in the real
// dispatcher, and the main window "main". Calls go through the page transport as the web
// interface sends them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "common/files/data_folders.h"
#include "common/json/json_value.h"
#include "desktop/app/instance_events.h"
#include "desktop/commands/window_commands.h"
#include "desktop/dispatcher/dispatcher.h"
#include "desktop/native_ui/native_ui.h"
#include "desktop/recorder_bar/recorder_bar_ui.h"
#include "desktop/tray/tray_ui.h"
#include "platform/shell/shell_fake.h"
#include "platform/tray/tray_fake.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::test {

using common::json::Value;
using platform::shell::ShellFake;

// The order of the members matters at destruction, which runs from the last to the first. The
// shell goes first, because its hooks reach into the dispatcher and the window watcher through
// this fixture; the temporary folder goes last.
class ShellUiFixture : public ::testing::Test {
protected:
    ShellUiFixture()
    {
        // Stands in for the environment: two variables lead into the temporary folder and any
        // other name is reported as unset, so the machine's own settings do not reach the test.
        auto folders = common::files::DataFolders::create(
            "dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME")
                    return (temp_ / "data").string();
                if (name == "XDG_STATE_HOME")
                    return (temp_ / "state").string();
                return std::nullopt;
            });
        // GoogleTest's fatal assertions cannot be used in a constructor, so the setup steps here
        // use EXPECT.
        EXPECT_TRUE(folders) << folders.error();

        // The recording hooks read the fixture's fields at the time of each call, so a test can
        // change the answers midway. Blocking work is merely queued, which lets a test look at the
        // state before and after running it. Copies of the text function share one loaded table.
        NativeUiSettings settings {
            .brand_short_name = "QzX",
            .notification_app_name = "Quillomert",
            .recording = RecordingHooks {
                .is_recording_active = [this] { return is_recording_; },
                .stop_recording = [this] { ++stops_; },
                .recording_blocked_reason = [this] { return blocked_reason_; },
            },
            .make_tray = platform::shell::fake_tray_factory(trays_),
            .run_blocking = [this](std::function<void()> work) { blocking_work_.push_back(std::move(work)); },
            .text = [strings = std::make_shared<NativeStrings>(NativeStrings::load(english_native_texts(), french_native_texts(), false))](
                        std::string_view key) { return strings->text(key); },
        };
        ui_ = std::make_shared<NativeUi>(std::move(settings));

        // The commands must be registered first, since the dispatcher takes the finished set by
        // move.
        CommandBodies bodies;
        auto registered = register_shell_window_commands(bodies,
            std::make_shared<const ShellWindowCommandServices>(ShellWindowCommandServices {
                .ui = ui_,
                .data_folders = *folders,
                .host_name = [] { return std::optional<std::string>("test-box"); },
            }));
        EXPECT_TRUE(registered) << registered.error();
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));

        platform::shell::ShellHooks hooks;
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        hooks.window_events = [this](std::string_view label, platform::shell::WindowEvent& event) {
            // An empty std::function throws when called, and most tests set no watcher.
            if (watch_window_events_)
                watch_window_events_(label, event);
            on_main_window_event(*shell_, label, event);
        };
        // The shell is stored and attached before the window is created, so an event raised by the
        // creation finds shell_ set.
        shell_ = std::make_unique<ShellFake>(std::move(hooks));
        ui_->attach_shell(*shell_);
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
    }

    // The call as the main window's page sends it, settled by running the UI queue.
    std::shared_ptr<const ShellFake::Call> call(std::string command, Value arguments = Value::object())
    {
        auto sent = shell_->invoke("main", std::move(command), std::move(arguments));
        // Gives up after 200 rounds of 5 ms, about one second, as a reply may come from another
        // thread. A call already settled when sent skips the loop, so work it posted stays queued
        // until the test calls run_posted().
        for (int round = 0; round < 200 && !sent->is_settled(); ++round) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(sent->is_settled());
        return sent;
    }

    // The reply body of a call that must succeed.
    Value reply(std::string command, Value arguments = Value::object())
    {
        auto sent = call(std::move(command), std::move(arguments));
        // The error body is printed when the status is not 200, which shows why the command was
        // refused.
        EXPECT_EQ(sent->reply().status, 200) << sent->reply().body_json;
        return sent->body();
    }

    platform::shell::TrayFake& tray()
    {
        // The fixture makes no tray itself; create_main_tray must have succeeded exactly once
        // before this is used.
        EXPECT_EQ(trays_->trays.size(), 1u);
        return *trays_->trays.back();
    }

    // The names of the events emitted so far, in order.
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (auto const& emitted : shell_->emitted())
            names.push_back(emitted.event);
        return names;
    }

    zarn::test::TempFolder temp_ { "zarn-shell-ui" };
    common::async::Runtime runtime_;
    // Shared with the factory given to NativeUi, which is how the tests reach the tray that it
    // creates.
    std::shared_ptr<platform::shell::FakeTrays> trays_ = std::make_shared<platform::shell::FakeTrays>();
    bool is_recording_ = false;
    int stops_ = 0;
    std::optional<std::string> blocked_reason_;
    // Work in the order it was handed over. The fixture does not run it; a test calls the entries
    // itself.
    std::vector<std::function<void()>> blocking_work_;
    // Sees every window event before the program's handler does.
    std::function<void(std::string_view, platform::shell::WindowEvent&)> watch_window_events_;
    std::shared_ptr<NativeUi> ui_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<ShellFake> shell_;
};

}
