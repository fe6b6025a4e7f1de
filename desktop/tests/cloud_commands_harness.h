// A dispatcher with some cloud-link command bodies behind a fake shell, called as the web interface
// calls them, and a pair of data folders in a temporary folder.
#pragma once

#include "common/async/runtime.h"
#include "common/files/data_folders.h"
#include "common/json/json_value.h"
#include "desktop/dispatcher/command_bodies.h"
#include "desktop/dispatcher/dispatcher.h"
#include "platform/shell/shell_fake.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarn::desktop::test_support {

class CloudCommandsHarness {
public:
    explicit CloudCommandsHarness(std::string_view prefix)
        : temp_(prefix)
    {
        platform::shell::ShellHooks hooks;
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<platform::shell::ShellFake>(std::move(hooks));
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
    }

    // Folders under `data_home` (XDG_DATA_HOME), by default the temporary folder's "data".
    common::files::DataFolders folders(std::optional<std::filesystem::path> data_home = std::nullopt) const
    {
        auto const data = data_home.value_or(temp_ / "data");
        auto const state = temp_ / "state";
        auto created = common::files::DataFolders::create(
            "dev.zarn.test", [data, state](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME")
                    return data.string();
                if (name == "XDG_STATE_HOME")
                    return state.string();
                return std::nullopt;
            });
        EXPECT_TRUE(created) << created.error();
        return *created;
    }

    // Registers bodies through `registration` and starts the dispatcher.
    void start(std::function<std::expected<void, std::string>(CommandBodies&)> const& registration)
    {
        CommandBodies bodies;
        auto registered = registration(bodies);
        EXPECT_TRUE(registered) << registered.error();
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));
    }

    // Sends the call and runs the UI queue until the page has its answer.
    std::shared_ptr<const platform::shell::ShellFake::Call> call(std::string command, common::json::Value arguments)
    {
        auto sent = shell_->invoke("main", std::move(command), std::move(arguments));
        for (int round = 0; round < 1000 && !sent->is_settled(); ++round) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(sent->is_settled());
        return sent;
    }

    // The messages of channel `id` that the page received so far, in order.
    std::vector<common::json::Value> channel_messages(std::uint64_t id)
    {
        shell_->run_posted();
        std::vector<common::json::Value> messages;
        for (auto const& delivered : shell_->delivered("main"))
            if (delivered.value("kind", "") == "channel" && delivered.value("id", 0u) == id)
                messages.push_back(delivered["message"]);
        return messages;
    }

    test::TempFolder const& temp() const { return temp_; }
    platform::shell::ShellFake& shell() { return *shell_; }
    common::async::Runtime& runtime() { return runtime_; }

private:
    test::TempFolder temp_;
    common::async::Runtime runtime_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<platform::shell::ShellFake> shell_;
};

}
