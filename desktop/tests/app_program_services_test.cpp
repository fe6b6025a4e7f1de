/*
 * Assembles the program's services over fake platform parts and real files in a temporary folder,
 * then runs the setup step and the exit hooks as a program run would. The fixture shares the tray,
 * capture, microphone and window fakes with the services, so a test can script them and read back
 * what happened. Setup leaves some work to background threads, so tests poll for its results up to
 * a deadline. Work posted to the UI thread runs only when a test calls run_posted on the fake
 * shell.
 */
#include "desktop/app/program_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "desktop/app/command_registry.h"
#include "desktop/app/exit_hooks.h"
#include "desktop/app/setup.h"
#include "desktop/brand/brand_net.h"
#include "desktop/config/generated_context.h"
#include "desktop/native_ui/native_ui.h"
#include "desktop/recorder_bar/recorder_bar_ui.h"
#include "desktop/recording/recording_marker.h"
#include "desktop/recording/recording_services.h"
#include "desktop/recording/recording_session.h"
#include "desktop/recording/recording_start.h"
#include "desktop/recording/wav_file.h"
#include "desktop/tray/tray_ui.h"
#include "desktop/upload/upload_queue.h"
#include "edge-stt/model/speech_model_catalog.h"
#include "platform/audio/capture_facility_fake.h"
#include "platform/audio/microphone_use_fake.h"
#include "platform/credentials/credential_store_fake.h"
#include "platform/opener/opener_fake.h"
#include "platform/screen/screen_capture_fake.h"
#include "platform/shell/shell_fake.h"
#include "platform/tray/tray_fake.h"
#include "platform/windows/window_list_fake.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

class AppProgramServices : public ::testing::Test {
protected:
    // Uses EXPECT because the fatal ASSERT macros return from the function, which a constructor
    // does not allow. The context has to be in place before make_program, which dereferences it.
    AppProgramServices()
    {
        auto built = config::build_generated_context_on_large_stack();
        EXPECT_TRUE(built) << built.error();
        context_.emplace(std::move(*built));
        program_ = make_program();
    }

    // Can be called again for a second program over the same folder, as a restart would be. Both
    // programs then share the fixture's shell, runtime and the fakes held as members, while the
    // credential store, screen and opener fakes are new for each.
    std::shared_ptr<ProgramServices> make_program()
    {
        // The lambda takes the place of the environment. Just three folder names have a value, all
        // inside the temporary folder, and other names count as unset, so the user's own settings
        // and files stay out of the test.
        auto folders = common::files::DataFolders::create(
            "dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_STATE_HOME")
                    return (temp_.path() / "state").string();
                if (name == "XDG_DATA_HOME")
                    return (temp_.path() / "data").string();
                if (name == "XDG_CONFIG_HOME")
                    return (temp_.path() / "config").string();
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
            .microphone_use = microphone_,
            .window_list = windows_,
        };
        auto program = make_program_services(*context_, runtime_, shell_, std::move(*folders),
            std::make_shared<const common::http::HttpClient>(std::move(*http)), std::move(platform));
        EXPECT_TRUE(program) << program.error();
        // Null after a failure, which the EXPECT above has already reported. A test that makes its
        // own program checks for null before using it.
        return program ? std::move(*program) : nullptr;
    }

    // The setup step's context for this program, without deep-link schemes to register.
    SetupContext setup_context()
    {
        // Holds references or copies of the fixture's parts, so it is made inside the test, after
        // the fixture is complete.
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

    // The order matters: members are destroyed from the last to the first, so the fixture lets go
    // of the program before the fakes, shell, runtime, context and folder it was built with.
    test::TempFolder temp_;
    std::optional<config::GeneratedContext> context_;
    common::async::Runtime runtime_;
    platform::shell::ShellFake shell_ { platform::shell::ShellHooks {} };
    std::shared_ptr<platform::shell::FakeTrays> trays_ = std::make_shared<platform::shell::FakeTrays>();
    std::shared_ptr<platform::audio::FakeCaptureFacility> capture_
        = std::make_shared<platform::audio::FakeCaptureFacility>();
    std::shared_ptr<platform::audio::MicrophoneUseProbeFake> microphone_
        = std::make_shared<platform::audio::MicrophoneUseProbeFake>();
    std::shared_ptr<platform::windows::WindowListFake> windows_ = std::make_shared<platform::windows::WindowListFake>();
    std::shared_ptr<ProgramServices> program_;
};

// Every command of the built subsystems has its body; the rest belong to subsystems still to come
// and answer the placeholder. A body dropped from the registry shows up here.
TEST_F(AppProgramServices, OnlyCommandsOfLaterSubsystemsLackABody)
{
    auto bodies = program_command_bodies(program_);
    ASSERT_TRUE(bodies) << bodies.error();
    // The names are copied into strings and then sorted, because the binary searches below give
    // right answers only on a sorted list.
    std::vector<std::string> missing;
    for (auto name : bodies->unregistered())
        missing.emplace_back(name);
    std::sort(missing.begin(), missing.end());
    // A name put here is expected to have no body yet, so the loop fails once the body is
    // registered and the name has to move to the list below.
    std::vector<std::string> const later = {};
    for (auto const& name : later)
        EXPECT_TRUE(std::binary_search(missing.begin(), missing.end(), name)) << name << " has a body now";
    // Each name is looked up separately, so a failure says which command lost its body.
    for (auto const& name :
        { "brand_http", "brand_http_bytes", "brand_upload", "brand_download_url", "brand_fetch_bytes", "brand_save_url",
            "brand_pick_files", "brand_read_picked_file", "recording_start", "ws_connect", "keychain_get",
            "update_tray", "upload_queue_list", "detector_log", "detector_snapshot", "detector_other_input_active",
            "open_url", "system_info", "edge_transcription_start", "edge_logs", "edge_inference_set_config",
            "inference_unload", "inference_warmup", "inference_run", "llama_smoke_test", "model_catalog",
            "model_status", "download_model", "mcp_sync_servers", "mcp_server_status", "mcp_list_tools",
            "mcp_call_tool", "edge_set_screenshot_consent", "secrets_op_status", "secrets_list_accounts",
            "secrets_list_vaults", "secrets_list_items", "secrets_list_fields", "secrets_native_store",
            "secrets_native_remove", "secrets_native_recover", "secrets_catalog_load", "secrets_catalog_save",
            "secrets_set_catalog", "secrets_validate_catalog", "secrets_validate_browser_config" })
        EXPECT_FALSE(std::binary_search(missing.begin(), missing.end(), std::string(name)))
            << name << " lacks its body";
}

// The speech catalogue is built once, from the compiled-in table and the pins file of the
// configuration folder.
TEST_F(AppProgramServices, SpeechCatalogueTakesTheDigestsOfTheConfigurationFolder)
{
    auto const& vad = stt::default_speech_model_catalog().voice_activity_file;
    // The fixture built this program before any pins file existed, so it shows the compiled-in
    // entry without a digest.
    EXPECT_EQ(program_->speech_model_catalog->voice_activity_file.sha256, "") << "no pins file: no digest";

    // 64 characters is the length of a SHA-256 digest in hexadecimal.
    std::string const digest(64, 'a');
    std::filesystem::create_directories(temp_.path() / "config/dev.zarn.test");
    // The pins file maps a file's address to its digest and size. The key has to be the exact
    // address from the compiled-in table, so it is taken from there.
    test::write_file(temp_.path() / "config/dev.zarn.test/speech-model-pins.json",
        "{\"" + vad.url + "\": {\"sha256\": \"" + digest + "\", \"size\": 643854}}");
    // The existing program keeps the catalogue it was built with, so a second one is needed to see
    // the file.
    auto const pinned = make_program();
    ASSERT_NE(pinned, nullptr);
    EXPECT_EQ(pinned->speech_model_catalog->voice_activity_file.sha256, digest);
    EXPECT_EQ(pinned->speech_model_catalog->pins_file,
        (temp_.path() / "config/dev.zarn.test/speech-model-pins.json").string());
}

TEST_F(AppProgramServices, SetupCreatesTheTrayAndLoadsTheUploadQueue)
{
    SetupContext const setup = setup_context();
    // Everything checked below is the result of this one call; the fixture itself only builds the
    // services.
    ASSERT_TRUE(setup_app(setup));
    ASSERT_EQ(trays_->trays.size(), 1u);
    EXPECT_EQ(trays_->trays.front()->id(), "main");
    EXPECT_TRUE(program_->upload_queue->is_installed());
    // The list is reached through a pointer, so this check has to stop the test before the next
    // line dereferences it.
    ASSERT_NE(program_->keychain_allowed_keys->get(), nullptr);
    EXPECT_EQ(*program_->keychain_allowed_keys->get(),
        (KeychainAllowedKeysList {
            "brand_qzx_access", "brand_qzx_refresh", "brand_qzx_kratos_session", "brand_qzx_user_id" }));
    // The shipped network policy is in force: its declared hosts, private destinations refused.
    auto const& policy = program_->brand_net_policy->current();
    EXPECT_EQ(policy.hosts.size(), 5u);
    EXPECT_FALSE(policy.allow_private);
    EXPECT_TRUE(brand_net_precheck_url(*program_->brand_net_policy, "https://api.zarn.dev/v1"));
    // The refusal names the host alone, without the scheme or the path of the address.
    EXPECT_EQ(brand_net_precheck_url(*program_->brand_net_policy, "https://elsewhere.example/").error(),
        "brand_net: host not allowed: elsewhere.example");
}

TEST_F(AppProgramServices, SetupQueuesARecordingThatAnEarlierRunLeftUnfinished)
{
    auto local = program_->data_folders.local();
    ASSERT_TRUE(local) << local.error();
    std::filesystem::path const folder = temp_.path() / "recs";
    std::filesystem::create_directories(folder);
    // The marker names three files, but only the microphone's is written below. The queued
    // recording must therefore come from that track alone, under the path given for the merged
    // file.
    recording::RecordingMarker const marker {
        .session_id = "rec-20240101T000000",
        .started_at_ms = 1'700'000'000'000,
        .wav_path = folder / "rec-20240101T000000.wav",
        .mic_wav_path = folder / "rec-20240101T000000.mic.wav",
        .sys_wav_path = folder / "rec-20240101T000000.sys.wav",
    };
    // What a killed microphone capture leaves: its sizes still 0, a second of samples after them.
    auto header = recording::wav_header(recording::WavFormat { 1, 16000 }, 0);
    // 32000 bytes at two bytes a sample are 16000 samples, which is one second of mono sound.
    test::write_file(marker.mic_wav_path,
        std::string(reinterpret_cast<char const*>(header.data()), header.size()) + std::string(32000, '\x03'));
    // Has to be on disk before setup runs, as it would be after a run that was killed.
    ASSERT_TRUE(recording::write_recording_marker(*local, marker));

    SetupContext const setup = setup_context();
    ASSERT_TRUE(setup_app(setup));
    std::vector<UploadEntry> entries;
    // Setup returns before the recovery has finished. The one deadline covers both waits of this
    // test, so together they take at most about 30 seconds.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entries.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The guard lives only inside this if statement, so the queue is unlocked during the sleep
        // and the recovery can add its entry.
        if (auto guard = lock_upload_queue(*program_->upload_queue))
            entries = guard->manifest().entries;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, marker.session_id);
    EXPECT_EQ(entries[0].wav_path, marker.wav_path.string());
    // A header of 44 bytes plus the samples: 32044 bytes in all, with nothing added for the absent
    // system track.
    EXPECT_EQ(entries[0].bytes, 44u + 32000u);
    EXPECT_EQ(entries[0].duration_secs, 1.0);
    // The entry can be visible while the marker is still there, so its removal gets a wait of its
    // own.
    while (std::filesystem::exists(recording::recording_marker_path(*local, marker.session_id))
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(recording::recording_marker_path(*local, marker.session_id)));
    // No UI loop runs in this test, so posted work is run by hand before the emitted events are
    // read.
    shell_.run_posted();
    auto const emitted = shell_.emitted();
    EXPECT_TRUE(std::ranges::any_of(emitted, [](auto const& event) { return event.event == "upload-queue:changed"; }));
}

// The setup step starts the detector: a meeting that runs already is seeded and announced; the
// recording start reads the same snapshot; the exit hook ends the detector's threads.
TEST_F(AppProgramServices, SetupStartsTheMeetingDetectorAndExitStopsIt)
{
    // Both fakes are set before setup, so the meeting is already running when the detector starts.
    microphone_->set({ .any = true, .other = true });
    windows_->set({ platform::windows::TopLevelWindow { .title = "Zoom Meeting", .pid = 9, .exe = "zoom" } });
    // Taken before setup: the snapshot reads the microphone and the window list through the
    // services and does not need the detector to be running.
    auto const snapshot = program_->recording->services.take_detector_snapshot();
    EXPECT_EQ(snapshot.platform, "Zoom");
    EXPECT_EQ(snapshot.title, "Zoom Meeting");

    SetupContext const setup = setup_context();
    ASSERT_TRUE(setup_app(setup));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Asks for a fresh list of events at each try, since the detector emits from a thread of its
    // own.
    auto detected = [&] {
        return std::ranges::any_of(
            shell_.emitted(), [](auto const& event) { return event.event == "meeting:detected"; });
    };
    while (!detected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(detected());
    // The offer to record: a desktop notification from the UI thread, titled with the brand.
    auto offered = [&] {
        // The notification is posted to the UI thread at a moment the test cannot know, so each
        // try first runs what has been posted so far.
        shell_.run_posted();
        return std::ranges::any_of(shell_.notifications().sent(),
            [](auto const& shown) { return shown.body.find("Zoom") != std::string::npos; });
    };
    while (!offered() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(offered());
    EXPECT_EQ(shell_.notifications().sent().back().title, program_->ui->settings().brand_short_name);

    program_->exit_hooks->run();
    // Read after the hooks have returned. A watcher that was still alive would have 1.2 seconds to
    // raise the count.
    auto const polls = microphone_->poll_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(microphone_->poll_count(), polls) << "the watcher still polls after the exit hooks ran";
}

TEST_F(AppProgramServices, ATrayThatCannotBeMadeStopsTheSetup)
{
    // The program already exists, but its tray factory shares this object and is asked for a tray
    // only during setup, so the failure still takes effect.
    trays_->fail_with = "no tray here";
    SetupContext const setup = setup_context();
    auto outcome = setup_app(setup);
    ASSERT_FALSE(outcome);
    // The platform's reason has to be contained in the setup error; the text around it is left
    // open.
    EXPECT_NE(outcome.error().find("no tray here"), std::string::npos) << outcome.error();
    // The steps after the tray do not run.
    EXPECT_FALSE(program_->upload_queue->is_installed());
}

TEST_F(AppProgramServices, ARecordingStillRunningAtExitIsStoppedMergedAndQueued)
{
    // Setup comes first because it installs the upload queue that the recording must enter at
    // exit.
    SetupContext const setup = setup_context();
    ASSERT_TRUE(setup_app(setup));
    using platform::audio::SampleFormat;
    capture_->add_input_device({ .device = platform::audio::fake_capture_device("mic", "Mic"),
        .configs = { { 1, 16000, 16000, SampleFormat::F32 } } });
    capture_->set_default_input("mic");
    // The system sound is 16-bit integer while the microphone delivers 32-bit float, so the two
    // tracks reach the recorder in different sample formats. Both are mono at 16000 samples a
    // second.
    platform::audio::CaptureDevice speakers = platform::audio::fake_capture_device("speakers.monitor", "Speakers");
    speakers.native_format = SampleFormat::I16;
    speakers.native_rate = 16000;
    speakers.native_channels = 1;
    capture_->set_loopback({ .device = speakers });

    auto started = recording::start_recording(
        *program_->recording, recording::RecordingStartRequest { .output_dir = (temp_.path() / "out").string() });
    ASSERT_TRUE(started) << started.error();
    // Two channels show that both sources were opened; with one of them absent, the merge at exit
    // would not be tested.
    ASSERT_EQ(started->channels, 2);

    // Nothing else stops the recording. The checks below do not wait, so stopping, merging and
    // queueing must all be done when this call returns.
    program_->exit_hooks->run();

    EXPECT_FALSE(recording::is_recording_active(*program_->recording->store));
    // Opening the merged file as a WAV shows that its header is readable, and the format then
    // confirms that both channels are in it.
    auto reader = recording::WavReader::open(started->wav_path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->format().channels, 2);
    auto guard = lock_upload_queue(*program_->upload_queue);
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_EQ(guard->manifest().entries.size(), 1u);
    // The queue entry has to carry the id and path that the start returned, so the upload belongs
    // to this very recording.
    EXPECT_EQ(guard->manifest().entries[0].id, started->session_id);
    EXPECT_EQ(guard->manifest().entries[0].wav_path, started->wav_path);
}

}
}
