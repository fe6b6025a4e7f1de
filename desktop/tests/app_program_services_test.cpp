#include "desktop/app/program_services.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "desktop/app/command_registry.h"
#include "desktop/app/setup.h"
#include "desktop/brand/brand_net.h"
#include "desktop/config/generated_context.h"
#include "desktop/upload/upload_queue.h"
#include "platform/audio/capture_facility_fake.h"
#include "platform/credentials/credential_store_fake.h"
#include "platform/opener/opener_fake.h"
#include "platform/screen/screen_capture_fake.h"
#include "platform/shell/shell_fake.h"
#include "platform/shell/tray_fake.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

class AppProgramServices : public ::testing::Test {
protected:
    AppProgramServices()
    {
        auto built = config::build_generated_context_on_large_stack();
        EXPECT_TRUE(built) << built.error();
        context_.emplace(std::move(*built));
        auto folders = common::files::DataFolders::create("dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_STATE_HOME")
                return (temp_.path() / "state").string();
            if (name == "XDG_DATA_HOME")
                return (temp_.path() / "data").string();
            return std::nullopt;
        });
        EXPECT_TRUE(folders) << folders.error();
        auto http = common::http::HttpClient::create();
        EXPECT_TRUE(http) << http.error();
        PlatformServices platform {
            .make_tray = platform::shell::fake_tray_factory(trays_),
            .credential_store = std::make_shared<platform::credentials::CredentialStoreFake>(),
            .capture = std::make_shared<platform::audio::FakeCaptureFacility>(),
            .screen = std::make_shared<platform::screen::ScreenCaptureFake>(),
            .opener = std::make_shared<platform::opener::OpenerFake>(),
        };
        auto program = make_program_services(*context_, runtime_, shell_, std::move(*folders),
            std::make_shared<const common::http::HttpClient>(std::move(*http)), std::move(platform));
        EXPECT_TRUE(program) << program.error();
        program_ = std::move(*program);
    }

    test::TempFolder temp_;
    std::optional<config::GeneratedContext> context_;
    common::async::Runtime runtime_;
    platform::shell::ShellFake shell_ { platform::shell::ShellHooks {} };
    std::shared_ptr<platform::shell::FakeTrays> trays_ = std::make_shared<platform::shell::FakeTrays>();
    std::shared_ptr<ProgramServices> program_;
};

// Every command of the built subsystems has its body; the rest belong to subsystems still to come
// and answer the placeholder. A body dropped from the registry shows up here.
TEST_F(AppProgramServices, OnlyCommandsOfLaterSubsystemsLackABody)
{
    auto bodies = program_command_bodies(program_);
    ASSERT_TRUE(bodies) << bodies.error();
    std::vector<std::string> missing;
    for (auto name : bodies->unregistered())
        missing.emplace_back(name);
    std::sort(missing.begin(), missing.end());
    std::vector<std::string> const later = {
        "detector_log", "detector_other_input_active", "detector_snapshot",
        "edge_inference_set_config", "edge_set_screenshot_consent", "inference_unload",
        "model_catalog", "model_status",
        "secrets_validate_browser_config", "secrets_validate_catalog",
    };
    for (auto const& name : later)
        EXPECT_TRUE(std::binary_search(missing.begin(), missing.end(), name)) << name << " has a body now";
    for (auto const& name : { "brand_http", "brand_http_bytes", "brand_upload", "brand_download_url", "brand_fetch_bytes",
             "brand_save_url", "brand_pick_files", "brand_read_picked_file", "recording_start", "ws_connect", "keychain_get", "update_tray", "upload_queue_list",
             "open_url", "system_info", "edge_transcription_start", "edge_logs" })
        EXPECT_FALSE(std::binary_search(missing.begin(), missing.end(), std::string(name))) << name << " lacks its body";
}

TEST_F(AppProgramServices, SetupCreatesTheTrayAndLoadsTheUploadQueue)
{
    SetupContext setup {
        .shell = shell_,
        .runtime = runtime_,
        .identifier = "dev.zarn.test",
        .product_name = context_->config.product_name,
        .deep_link_schemes = {},
        .executable = "/bin/true",
        .program = program_,
    };
    ASSERT_TRUE(setup_app(setup));
    ASSERT_EQ(trays_->trays.size(), 1u);
    EXPECT_EQ(trays_->trays.front()->id(), "main");
    EXPECT_TRUE(program_->upload_queue->is_installed());
    ASSERT_NE(program_->keychain_allowed_keys->get(), nullptr);
    EXPECT_EQ(*program_->keychain_allowed_keys->get(),
        (KeychainAllowedKeysList { "brand_qzx_access", "brand_qzx_refresh", "brand_qzx_kratos_session", "brand_qzx_user_id" }));
    // The shipped network policy is in force: its declared hosts, private destinations refused.
    auto const& policy = program_->brand_net_policy->current();
    EXPECT_EQ(policy.hosts.size(), 5u);
    EXPECT_FALSE(policy.allow_private);
    EXPECT_TRUE(brand_net_precheck_url(*program_->brand_net_policy, "https://api.zarn.dev/v1"));
    EXPECT_EQ(brand_net_precheck_url(*program_->brand_net_policy, "https://elsewhere.example/").error(),
        "brand_net: host not allowed: elsewhere.example");
}

TEST_F(AppProgramServices, ATrayThatCannotBeMadeStopsTheSetup)
{
    trays_->fail_with = "no tray here";
    SetupContext setup {
        .shell = shell_,
        .runtime = runtime_,
        .identifier = "dev.zarn.test",
        .product_name = context_->config.product_name,
        .deep_link_schemes = {},
        .executable = "/bin/true",
        .program = program_,
    };
    auto outcome = setup_app(setup);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("no tray here"), std::string::npos) << outcome.error();
    // The steps after the tray do not run.
    EXPECT_FALSE(program_->upload_queue->is_installed());
}

}
}
