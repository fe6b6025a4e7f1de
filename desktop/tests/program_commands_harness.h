// The whole program's commands as the web interface calls them: the compiled-in context, the
// program's services over the platform fakes, its command bodies behind the dispatcher and a fake
// shell, and data folders in a temporary folder.
//
//     ProgramCommandsHarness harness { "zarn-speech-e2e" };
//     harness.start([](ProgramServices& program) { /* replace a service before the bodies take it */ });
//     EXPECT_EQ(harness.call("ws_connect", Value { { "url", url }, { "token", "t" } }), Value(nullptr));
//
// The runtime is shut down when the harness goes; the caller ends what it started first (a link, a
// speech runtime).
#pragma once

#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "desktop/app/command_registry.h"
#include "desktop/app/program_services.h"
#include "desktop/config/generated_context.h"
#include "desktop/dispatcher/dispatcher.h"
#include "platform/audio/capture_facility_fake.h"
#include "platform/audio/microphone_use_fake.h"
#include "platform/credentials/credential_store_fake.h"
#include "platform/opener/opener_fake.h"
#include "platform/screen/screen_capture_fake.h"
#include "platform/shell/shell_fake.h"
#include "platform/tray/tray_fake.h"
#include "platform/windows/window_list_fake.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarn::desktop::test_support {

class ProgramCommandsHarness {
public:
    explicit ProgramCommandsHarness(std::string_view prefix)
        : temp_(prefix)
    {
    }

    ~ProgramCommandsHarness() { runtime_.shutdown(); }

    // Builds the program; `adjust` runs between the services and the command bodies. Fails the
    // test (fatally, for the caller's ASSERT_NO_FATAL_FAILURE) when a step fails.
    void start(std::function<void(ProgramServices&)> const& adjust = {})
    {
        auto built = config::build_generated_context_on_large_stack();
        ASSERT_TRUE(built) << built.error();
        context_.emplace(std::move(*built));

        platform::shell::ShellHooks hooks;
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<platform::shell::ShellFake>(std::move(hooks));
        ASSERT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));

        auto folders = common::files::DataFolders::create(
            "dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_STATE_HOME")
                    return (temp_ / "state").string();
                if (name == "XDG_DATA_HOME")
                    return (temp_ / "data").string();
                if (name == "XDG_CONFIG_HOME")
                    return (temp_ / "config").string();
                return std::nullopt;
            });
        ASSERT_TRUE(folders) << folders.error();
        roaming_ = folders->roaming_path();
        auto http = common::http::HttpClient::create();
        ASSERT_TRUE(http) << http.error();
        PlatformServices platform {
            .make_tray = platform::shell::fake_tray_factory(trays_),
            .credential_store = std::make_shared<platform::credentials::CredentialStoreFake>(),
            .capture = std::make_shared<platform::audio::FakeCaptureFacility>(),
            .screen = std::make_shared<platform::screen::ScreenCaptureFake>(),
            .opener = std::make_shared<platform::opener::OpenerFake>(),
            .microphone_use = std::make_shared<platform::audio::MicrophoneUseProbeFake>(),
            .window_list = std::make_shared<platform::windows::WindowListFake>(),
        };
        auto program = make_program_services(*context_, runtime_, *shell_, std::move(*folders),
            std::make_shared<const common::http::HttpClient>(std::move(*http)), std::move(platform));
        ASSERT_TRUE(program) << program.error();
        program_ = std::move(*program);
        if (adjust)
            adjust(*program_);
        auto bodies = program_command_bodies(program_);
        ASSERT_TRUE(bodies) << bodies.error();
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(*bodies));
    }

    bool is_started() const { return dispatcher_.has_value(); }

    // Sends the call and runs the UI queue until the page has its answer (for at most `limit`).
    common::json::Value call(
        std::string command, common::json::Value arguments, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto sent = send(std::move(command), std::move(arguments));
        run_until_settled(*sent, limit);
        EXPECT_TRUE(sent->is_settled());
        return sent->is_settled() ? sent->body() : common::json::Value("<unsettled>");
    }

    // Sends the call without waiting for its answer.
    std::shared_ptr<platform::shell::ShellFake::Call const> send(std::string command, common::json::Value arguments)
    {
        return shell_->invoke("main", std::move(command), std::move(arguments));
    }

    // Runs the UI queue until `sent` has its answer or `limit` has passed.
    void run_until_settled(platform::shell::ShellFake::Call const& sent, std::chrono::milliseconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!sent.is_settled() && std::chrono::steady_clock::now() < deadline) {
            shell_->run_posted();
            if (!sent.is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The payloads of `event` that reached the page so far (texts as they are, others as JSON).
    std::vector<std::string> emitted(std::string const& event) const
    {
        std::vector<std::string> payloads;
        for (auto const& e : shell_->emitted())
            if (e.event == event)
                payloads.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
        return payloads;
    }

    std::filesystem::path const& temp() const { return temp_.path(); }
    std::filesystem::path const& roaming() const { return roaming_; }
    std::shared_ptr<ProgramServices> const& program() const { return program_; }
    common::async::Runtime& runtime() { return runtime_; }
    platform::shell::ShellFake& shell() { return *shell_; }

private:
    zarn::test::TempFolder temp_;
    std::filesystem::path roaming_;
    std::optional<config::GeneratedContext> context_;
    std::shared_ptr<platform::shell::FakeTrays> trays_ = std::make_shared<platform::shell::FakeTrays>();
    common::async::Runtime runtime_;
    std::unique_ptr<platform::shell::ShellFake> shell_;
    std::shared_ptr<ProgramServices> program_;
    std::optional<Dispatcher> dispatcher_;
};

}
