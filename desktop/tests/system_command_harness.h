// The shell's own commands reached as the web interface reaches them: through a fake shell's page
// transport and the dispatcher, with only the bodies a test registers. Shared by the keychain,
// open and system command tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "desktop/dispatcher/dispatcher.h"
#include "platform/shell/shell_fake.h"

namespace zarn::desktop::test {

struct CommandOutcome {
    bool is_resolved = false;
    // The reply, or the error text as a JSON string.
    common::json::Value body;
};

class CommandHarness {
public:
    // `register_bodies` registers the bodies under test; it must succeed.
    explicit CommandHarness(std::function<std::expected<void, std::string>(CommandBodies&)> const& register_bodies)
        : CommandHarness(
            [&register_bodies](CommandBodies& bodies, common::async::Runtime&) { return register_bodies(bodies); })
    {
    }

    // For bodies whose services run on the harness's runtime.
    explicit CommandHarness(
        std::function<std::expected<void, std::string>(CommandBodies&, common::async::Runtime&)> const& register_bodies)
    {
        CommandBodies bodies;
        auto registered = register_bodies(bodies, runtime_);
        EXPECT_TRUE(registered) << registered.error();
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));
        platform::shell::ShellHooks hooks;
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<platform::shell::ShellFake>(std::move(hooks));
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
    }

    // Sends the call from the main window's page and runs the UI queue until it is answered.
    CommandOutcome call(std::string command, common::json::Value arguments,
        std::chrono::steady_clock::duration limit = std::chrono::seconds(10))
    {
        auto sent = shell_->invoke("main", std::move(command), std::move(arguments));
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!sent->is_settled() && std::chrono::steady_clock::now() < deadline) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(sent->is_settled());
        if (!sent->is_settled())
            return {};
        return { sent->reply().status == 200, sent->body() };
    }

    common::async::Runtime& runtime() { return runtime_; }

private:
    common::async::Runtime runtime_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<platform::shell::ShellFake> shell_;
};

}
