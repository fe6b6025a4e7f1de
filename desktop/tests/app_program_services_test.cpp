#include "desktop/app/program_services.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "desktop/app/command_registry.h"
#include "desktop/app/exit_hooks.h"
#include "desktop/app/setup.h"
#include "desktop/config/generated_context.h"
#include "desktop/recording/recording_services.h"
#include "desktop/recording/recording_session.h"
#include "desktop/recording/recording_start.h"
#include "desktop/recording/wav_file.h"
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
            .capture = capture_,
            .screen = std::make_shared<platform::screen::ScreenCaptureFake>(),
            .opener = std::make_shared<platform::opener::OpenerFake>(),
        };
        auto program = make_program_services(*context_, runtime_, shell_, std::move(*folders),
            std::make_shared<const common::http::HttpClient>(std::move(*http)), std::move(platform));
        EXPECT_TRUE(program) << program.error();
        program_ = std::move(*program);
    }

    // The setup step's context for this program, without deep-link schemes to register.
    SetupContext setup_context()
    {
        return SetupContext {
            .shell = shell_,
            .runtime = runtime_,
            .identifier = "dev.zarn.test",
            .product_name = context_->config.product_name,
            .deep_link_schemes = {},
            .executable = "/bin/true",
            .program = program_,
        };
    }

    test::TempFolder temp_;
    std::optional<config::GeneratedContext> context_;
    common::async::Runtime runtime_;
    platform::shell::ShellFake shell_ { platform::shell::ShellHooks {} };
    std::shared_ptr<platform::shell::FakeTrays> trays_ = std::make_shared<platform::shell::FakeTrays>();
    std::shared_ptr<platform::audio::FakeCaptureFacility> capture_ = std::make_shared<platform::audio::FakeCaptureFacility>();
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
        "brand_pick_files", "brand_read_picked_file", "brand_upload",
        "detector_log", "detector_other_input_active", "detector_snapshot",
        "edge_inference_set_config", "edge_set_screenshot_consent", "inference_unload",
        "model_catalog", "model_status",
        "secrets_validate_browser_config", "secrets_validate_catalog",
    };
    for (auto const& name : later)
        EXPECT_TRUE(std::binary_search(missing.begin(), missing.end(), name)) << name << " has a body now";
    for (auto const& name : { "recording_start", "ws_connect", "keychain_get", "update_tray", "upload_queue_list",
             "open_url", "system_info", "edge_transcription_start", "edge_logs" })
        EXPECT_FALSE(std::binary_search(missing.begin(), missing.end(), std::string(name))) << name << " lacks its body";
}

TEST_F(AppProgramServices, SetupCreatesTheTrayAndLoadsTheUploadQueue)
{
    SetupContext const setup = setup_context();
    ASSERT_TRUE(setup_app(setup));
    ASSERT_EQ(trays_->trays.size(), 1u);
    EXPECT_EQ(trays_->trays.front()->id(), "main");
    EXPECT_TRUE(program_->upload_queue->is_installed());
    EXPECT_NE(program_->keychain_allowed_keys->get(), nullptr);
}

TEST_F(AppProgramServices, ATrayThatCannotBeMadeStopsTheSetup)
{
    trays_->fail_with = "no tray here";
    SetupContext const setup = setup_context();
    auto outcome = setup_app(setup);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("no tray here"), std::string::npos) << outcome.error();
    // The steps after the tray do not run.
    EXPECT_FALSE(program_->upload_queue->is_installed());
}

TEST_F(AppProgramServices, ARecordingStillRunningAtExitIsStoppedMergedAndQueued)
{
    SetupContext const setup = setup_context();
    ASSERT_TRUE(setup_app(setup));
    using platform::audio::SampleFormat;
    capture_->add_input_device({ .device = platform::audio::fake_capture_device("mic", "Mic"),
        .configs = { { 1, 16000, 16000, SampleFormat::F32 } } });
    capture_->set_default_input("mic");
    platform::audio::CaptureDevice speakers = platform::audio::fake_capture_device("speakers.monitor", "Speakers");
    speakers.native_format = SampleFormat::I16;
    speakers.native_rate = 16000;
    speakers.native_channels = 1;
    capture_->set_loopback({ .device = speakers });

    auto started = recording::start_recording(
        *program_->recording, recording::RecordingStartRequest { .output_dir = (temp_.path() / "out").string() });
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(started->channels, 2);

    program_->exit_hooks->run();

    EXPECT_FALSE(recording::is_recording_active(*program_->recording->store));
    auto reader = recording::WavReader::open(started->wav_path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->format().channels, 2);
    auto guard = lock_upload_queue(*program_->upload_queue);
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_EQ(guard->manifest().entries.size(), 1u);
    EXPECT_EQ(guard->manifest().entries[0].id, started->session_id);
    EXPECT_EQ(guard->manifest().entries[0].wav_path, started->wav_path);
}

}
}
