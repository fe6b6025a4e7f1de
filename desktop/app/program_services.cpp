/*
 * Builds the long-lived services the desktop program runs on and ties them together.
 * make_program_services() creates what stands alone, then fills the empty members in the order
 * they depend on one another: desktop UI, detector, recording, MCP servers, vault, browser. Some
 * of these need each other, so one direction goes through a weak pointer or a slot filled later,
 * which keeps shared ownership from closing into a loop. On the way it registers the exit hooks,
 * whose order becomes the order of shutdown. Missing detector probes or a failed screenshot folder
 * end the build with an error text.
 */
#include "desktop/app/program_services.h"

#include <boost/asio/post.hpp>

#include <thread>

#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/files/private_temp_folder.h"
#include "common/files/user_dirs.h"
#include "common/http/resolver.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/time/clock_system.h"
#include "desktop/app/exit_hooks.h"
#include "desktop/brand/brand_naming.h"
#include "desktop/brand/brand_net.h"
#include "desktop/brand/brand_net_client.h"
#include "desktop/brand/picked_paths.h"
#include "desktop/cloud/speech_runtime_runner.h"
#include "desktop/commands/keychain_commands.h"
#include "desktop/config/generated_context.h"
#include "desktop/detector/debug_log.h"
#include "desktop/detector/meeting_detector.h"
#include "desktop/native_ui/native_ui.h"
#include "desktop/recorder_bar/recorder_bar_ui.h"
#include "desktop/recording/recording_services.h"
#include "desktop/recording/recording_session.h"
#include "desktop/recording/recording_stop.h"
#include "desktop/tray/tray_ui.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_queue.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/catalog/acp_registry.h"
#include "edge-core/acp/profile/profile_descriptors.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/acp/usage/native_usage_scan.h"
#include "edge-core/llama/local_inference.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/secrets/secret_vault.h"
#include "edge-core/ws/edge_tool_services.h"
#include "edge-core/ws/link_state.h"
#include "edge-core/ws/protected_browser_session.h"
#include "edge-stt/model/speech_model_pins.h"
#include "platform/audio/microphone_use.h"
#include "platform/audio/pulse_capture_facility.h"
#include "platform/credentials/credential_store_secret.h"
#include "platform/notifications/notifications.h"
#include "platform/opener/opener_xdg.h"
#include "platform/screen/screen_capture_x11.h"
#include "platform/tray/tray_indicator.h"
#include "platform/windows/window_list.h"

namespace zarn::desktop {

namespace {

// The check runs from a stored function: the coroutine owns its own copy of the browser's handle, so
// it never refers back into the function object that started it.
boost::asio::awaitable<void> close_browser_session_unless_active(std::weak_ptr<edge::ProtectedBrowser> weak)
{
    // A browser that is already gone leaves nothing to check. The locked pointer lives in the
    // coroutine's frame, so the browser stays alive while the check is awaited; the check's result
    // is not used here.
    if (auto browser = weak.lock()) {
        auto matching = browser->session_matches();
        co_await std::move(matching);
    }
}

// Needs program.ui and program.detector to be set already: the weak pointers below are copied from
// them now, and one taken from an empty pointer would stay empty for good, leaving the recording
// without its tray icon, bar and meeting title.
std::shared_ptr<recording::RecordingContext const> make_recording(ProgramServices const& program)
{
    auto store = std::make_shared<recording::RecordingStore>();
    recording::RecordingServices services;
    services.shell = &program.shell;
    // Weak, because the UI's own recording hooks hold the slot that leads to this context; a
    // strong pointer here would close the circle and neither side would ever be freed.
    std::weak_ptr<NativeUi> ui = program.ui;
    // The hooks only post to the UI thread, so the recording side may call them under its lock.
    services.ui.on_recording_started = [ui] {
        if (auto shared = ui.lock()) {
            set_tray_recording_icon(*shared, true);
            spawn_recorder_bar_thread(*shared);
        }
    };
    services.ui.reset_recording_ui = [ui] {
        if (auto shared = ui.lock())
            reset_tray_and_recorder_bar(*shared);
    };
    services.ui.hide_recorder_bar = [ui] {
        if (auto shared = ui.lock())
            hide_recorder_bar(*shared);
    };
    // Uses the store while this function still holds it; the context takes it over in the last
    // statement.
    services.capture = recording::capture_bodies(program.platform.capture, *store);
    services.upload_queue = program.upload_queue;
    services.clock = program.clock;
    // A copy for the function below, which then does not depend on the program object.
    auto folders = program.data_folders;
    services.folders.documents_dir = [] { return common::files::user_documents_dir(); };
    services.folders.local_data_dir = [folders] { return folders.local(); };
    services.folders.product_short_name = short_name_from_product(product_name_or_default(program.context.config));
    services.screen = program.platform.screen;
    std::weak_ptr<detector::MeetingDetector> detector = program.detector;
    // Asks the detector for its findings at the moment of the call. Once the detector is gone the
    // answer is an empty meeting, so a recording does not depend on it.
    services.take_detector_snapshot = [detector]() -> recording::DetectedMeeting {
        auto shared = detector.lock();
        if (!shared)
            return {};
        auto snapshot = shared->snapshot();
        return { std::move(snapshot.platform), std::move(snapshot.title) };
    };
    services.append_detector_debug_log = [](std::string const& line) { detector::append_detector_debug_log(line); };
    return std::make_shared<recording::RecordingContext const>(
        recording::RecordingContext { std::move(store), std::move(services) });
}

// A recording still running when the program ends is stopped as the tray's stop would: its files
// are merged and the result is queued, so that quitting (or a logout) never loses a meeting.
void add_recording_exit_hook(ExitHooks& hooks, std::shared_ptr<recording::RecordingContext const> recording)
{
    // The hook holds a strong pointer, so the recording context is still there when the exit
    // comes. With nothing being recorded it succeeds at once.
    hooks.add("recording", [recording]() -> std::expected<void, std::string> {
        if (!recording::is_recording_active(*recording->store))
            return {};
        auto stopped = recording::stop_recording(*recording);
        if (!stopped)
            return std::unexpected(std::move(stopped).error());
        ZARN_LOG_INFO(common::logging::logger("zarn_desktop_lib::recording"), "recording {} stopped at exit: {}",
            stopped->session_id, stopped->wav_path);
        return {};
    });
}

// The detector announces through the shell and the desktop UI; it reads the recording state
// through the recording context. Its threads start in the setup step.
std::shared_ptr<detector::MeetingDetector> make_detector(
    ProgramServices const& program, std::shared_ptr<std::shared_ptr<recording::RecordingContext const>> recording_slot)
{
    // Weak for the same reason as in the recording: the detector is a service the UI and the
    // recording side do not wait for, and each hook simply does nothing once its target is gone.
    std::weak_ptr<NativeUi> ui = program.ui;
    // Points at the slot rather than at the recording, which does not exist yet when the detector
    // is made. Each hook looks through the slot when it runs and so finds the recording as soon as
    // it is filled in.
    std::weak_ptr<std::shared_ptr<recording::RecordingContext const>> weak_recording = recording_slot;
    detector::EngineHooks hooks {
        .scan_meeting_windows = {},
        .is_recording_active =
            [weak_recording] {
                // Two things can be missing: the slot itself, once its owners are gone, and its
                // content, before the recording is made. Both count as not recording.
                auto slot = weak_recording.lock();
                return slot && *slot && recording::is_recording_active(*(*slot)->store);
            },
        .recording_blocked_reason = [weak_recording]() -> std::optional<std::string> {
            auto slot = weak_recording.lock();
            // No recording side means no known reason to refuse, which is the same answer as being
            // free to record.
            if (!slot || !*slot)
                return std::nullopt;
            return recording::recording_blocked_reason(*(*slot)->store);
        },
        .emit = [&shell = program.shell](
                    std::string_view event, common::json::Value const& payload) { (void)shell.emit(event, payload); },
        .show_recorder_bar =
            [ui] {
                if (auto shared = ui.lock())
                    spawn_recorder_bar_thread(*shared);
            },
        .hide_recorder_bar =
            [ui] {
                if (auto shared = ui.lock())
                    hide_recorder_bar(*shared);
            },
        .notify =
            [ui](std::string title, std::string body) {
                auto shared = ui.lock();
                if (!shared)
                    return;
                // The notification is sent from the UI thread. Only the weak pointer travels with
                // the posted work, so a queued notification does not keep the UI alive.
                shared->run_on_ui([ui, title = std::move(title), body = std::move(body)] {
                    // Locked a second time because the UI may have gone between the posting and
                    // this run; the shell is checked as well, since the UI can exist without one.
                    auto owner = ui.lock();
                    if (!owner || owner->shell() == nullptr)
                        return;
                    owner->shell()->notifications().send(
                        platform::notifications::Notification {
                            .application_name = owner->settings().notification_app_name,
                            .title = title,
                            .body = body,
                        },
                        [](std::expected<void, std::string>) {});
                });
            },
        .native_text = program.ui->settings().text,
        .brand_short_name = program.ui->settings().brand_short_name,
        .debug_log = {},
    };
    // Hands over the probes and hooks only; the two debug functions here go straight to the
    // detector's log and need no service.
    return std::make_shared<detector::MeetingDetector>(detector::MeetingDetectorSettings {
        .microphone = program.platform.microphone_use,
        .windows = program.platform.window_list,
        .clock = program.clock,
        .hooks = std::move(hooks),
        .debug_log = [](std::string_view message) { detector::append_detector_debug_log(message); },
        .debug_enabled = [] { return detector::detector_debug_enabled(); },
    });
}

// The shared llama server is stopped at exit. A launch still in its health wait is abandoned (its
// child killed and reaped) instead of holding the exit for the whole health deadline. The unload
// runs on a thread of its own, off the UI thread and independent of a busy blocking pool.
void add_local_inference_exit_hook(ExitHooks& hooks, std::shared_ptr<edge::LocalInferenceServices> local)
{
    hooks.add("llama", [local]() -> std::expected<void, std::string> {
        // Must come before the unload, so that a launch still waiting does not make the join below
        // wait with it.
        local->server_slot.abandon_launches();
        std::thread unloader([local] { local->server_slot.unload(); });
        // Joining keeps the hook from returning early: the hooks added after this one start when
        // the server has been unloaded.
        unloader.join();
        return {};
    });
}

void add_detector_exit_hook(ExitHooks& hooks, std::shared_ptr<detector::MeetingDetector> detector)
{
    // The strong pointer keeps the detector alive until it has been stopped, whoever else has let
    // go of it.
    hooks.add("detector", [detector]() -> std::expected<void, std::string> {
        detector->stop();
        return {};
    });
}

// "keyring://tool_secret.x" in a server's env reads what keychain_set stored under "tool_secret.x".
std::shared_ptr<edge::mcp::LocalMcpServers> make_local_mcp_servers(ProgramServices const& program)
{
    // The servers do not keep the credential store alive; a read after the store has gone reports
    // an error rather than an absent entry.
    std::weak_ptr<platform::credentials::CredentialStore> store = program.platform.credential_store;
    edge::mcp::McpLaunchServices services;
    services.runtime = &program.runtime;
    // Derived from the program's identifier by the same function as the secret vault's service
    // name, so both look under one name.
    services.keychain_service = keychain_service_name(program.context.config.identifier);
    services.read_keychain = [store](std::string const& service,
                                 std::string const& account) -> std::expected<std::optional<std::string>, std::string> {
        auto shared = store.lock();
        if (!shared)
            return std::unexpected(std::string("the credential store is gone"));
        auto stored = shared->get_password(service, account);
        if (!stored)
            return std::unexpected(std::move(stored).error());
        // Three outcomes are kept apart: an error when the store cannot answer, an empty optional
        // when it has no such entry, and the text when it has one.
        if (!*stored)
            return std::optional<std::string> {};
        return std::optional<std::string>(std::string((*stored)->view()));
    };
    return std::make_shared<edge::mcp::LocalMcpServers>(std::move(services));
}

// The local MCP servers go last: each gets its bounded chance to exit before the process ends.
void add_mcp_exit_hook(ExitHooks& hooks, std::shared_ptr<edge::mcp::LocalMcpServers> servers)
{
    // Blocks until the shutdown is over and passes its result on, so a failure is logged under
    // this hook's name.
    hooks.add("mcp", [servers]() { return edge::mcp::block_on_mcp_shutdown(*servers); });
}

}

// The real back ends of a Linux desktop: PulseAudio for sound, X11 for screen and windows, the
// Secret Service for credentials. Fields not set here, such as the brand test route, keep their
// defaults.
PlatformServices desktop_platform_services(std::string const& identifier)
{
    return PlatformServices {
        .make_tray =
            [identifier](platform::shell::TrayOptions options) {
                // The identifier is captured by value because the tray is made later, after this
                // function and its argument are gone.
                return platform::shell::create_indicator_tray(std::move(options), identifier);
            },
        .credential_store = platform::credentials::make_secret_service_store(),
        .capture = platform::audio::make_pulse_capture_facility(),
        .screen = std::make_shared<platform::screen::ScreenCaptureX11>(),
        .opener = platform::opener::make_xdg_opener(),
        .microphone_use = platform::audio::make_pulse_microphone_use_probe(),
        .window_list = platform::windows::make_x11_window_list(),
    };
}

// The order of the steps below matters. Each make_ function reads members of the half-built
// program, so moving one up can leave it with an empty pointer, and weak pointers copied from such
// a member fail silently rather than at start-up.
std::expected<std::shared_ptr<ProgramServices>, std::string> make_program_services(
    config::GeneratedContext const& context, common::async::Runtime& runtime, platform::shell::Shell& shell,
    common::files::DataFolders data_folders, std::shared_ptr<common::http::HttpClient const> http_client,
    PlatformServices platform)
{
    auto clock = std::make_shared<common::SystemClock const>();
    auto journal = std::make_shared<UploadJournal>();
    // The queue works with the same journal object that the program exposes as upload_journal.
    auto queue = std::make_shared<UploadQueue>(clock, journal);
    // Members set to null here depend on others in this list and are filled in below; until then
    // they must not be used.
    auto program = std::make_shared<ProgramServices>(ProgramServices {
        .context = context,
        .runtime = runtime,
        .shell = shell,
        .data_folders = std::move(data_folders),
        .clock = clock,
        .http_client = std::move(http_client),
        .platform = std::move(platform),
        .keychain_allowed_keys = std::make_shared<common::InstallOnce<KeychainAllowedKeysList>>(),
        .ui = nullptr,
        .upload_journal = journal,
        .upload_queue = queue,
        .picked_paths = std::make_shared<PickedPaths>(),
        .brand_net_policy = std::make_shared<BrandNetPolicySlot>(),
        .brand_net_client = nullptr,
        .upload_path_gate = std::make_shared<common::async::Semaphore>(BrandLimits {}.upload_path_gate_permits),
        .recording = nullptr,
        .link_state = std::make_shared<edge::LinkState>(),
        .speech_model_catalog = nullptr,
        .speech_runtime = nullptr,
        .detector = nullptr,
        .exit_hooks = std::make_shared<ExitHooks>(),
        .local_inference = std::make_shared<edge::LocalInferenceServices>(),
        .mcp_servers = nullptr,
        .edge_tools = nullptr,
        .screenshot_folder = nullptr,
        .acp_journals = std::make_shared<edge::acp::JournalRegistry>(edge::acp::JournalOptions { .clock = clock }),
        .acp_agents = std::make_shared<edge::acp::AgentServices>(),
        .secret_vault = nullptr,
        .acp_registry = nullptr,
    });
    // Read from the program, because the http_client parameter was moved into it above and is now
    // empty. The later steps do the same.
    program->acp_registry = std::make_shared<edge::acp::AcpRegistry>(program->http_client, clock);
    // The agent profiles fill the two slots the agent sessions leave to them.
    program->acp_agents->check_profile_directory
        = [](edge::acp::AuthProvider provider, std::filesystem::path const& profile_directory,
              std::filesystem::path const& cwd) {
              return edge::acp::check_config_conflicts(provider, profile_directory, cwd);
          };
    // Both slots must be filled before an agent session uses them.
    program->acp_agents->native_usage_scan
        = [](edge::acp::NativeUsageScanRequest const& request) { return edge::acp::scan_native_usage_files(request); };
    program->local_inference->launch = edge::default_llama_launch_settings(program->http_client);
    // The pinned models are read from a file in the configuration folder; of the loader's result
    // only the catalog is kept.
    program->speech_model_catalog = std::make_shared<stt::SpeechModelCatalog const>(
        stt::load_pinned_speech_model_catalog(program->data_folders.config_path() / stt::speech_model_pins_file_name)
            .catalog);
    // Comes after the catalog, which it takes as an argument.
    program->speech_runtime = desktop_speech_runtime_services(runtime, program->speech_model_catalog, program->clock);

    // The tray and the recorder bar reach the recording side through these; the recording side is
    // made after them, so the hooks look it up when they run.
    auto recording_slot = std::make_shared<std::shared_ptr<recording::RecordingContext const>>();
    // These hold the slot strongly, and so keep it alive for the detector's weak view of it. While
    // it is still empty they answer that nothing is recording, nothing blocks a recording, and a
    // stop does nothing.
    RecordingHooks hooks {
        .is_recording_active
        = [recording_slot] { return *recording_slot && recording::is_recording_active(*(*recording_slot)->store); },
        .stop_recording =
            [recording_slot] {
                // The outcome is dropped: the hook has no way to report it to its caller.
                if (*recording_slot)
                    (void)recording::stop_recording(**recording_slot);
            },
        .recording_blocked_reason = [recording_slot]() -> std::optional<std::string> {
            if (!*recording_slot)
                return std::nullopt;
            return recording::recording_blocked_reason(*(*recording_slot)->store);
        },
    };
    // From here on the UI can be copied into weak pointers, so the detector and the recording must
    // come later. run_blocking keeps a reference to the runtime, which therefore has to outlive
    // the UI.
    program->ui = std::make_shared<NativeUi>(NativeUiSettings {
        .brand_short_name = brand_short_name(context.config),
        .notification_app_name = context.config.product_name,
        .recording = std::move(hooks),
        .make_tray = program->platform.make_tray,
        .run_blocking
        = [&runtime](std::function<void()> work) { boost::asio::post(runtime.blocking_executor(), std::move(work)); },
    });
    program->brand_net_client = std::make_shared<BrandNetClient>(program->http_client, runtime.transfer_executor(),
        program->brand_net_policy, program->platform.brand_test_route);
    // Gives the UI the shell that the detector's notify hook asks for; without one, notifications
    // are skipped.
    program->ui->attach_shell(shell);
    // Checked before the detector is made, since make_detector() passes both probes on unexamined.
    // Other platform services are not checked here.
    if (!program->platform.microphone_use || !program->platform.window_list)
        return std::unexpected(std::string("the meeting detector's probes are missing"));
    // The recording reads the detector's snapshot and the detector the recording's state: the
    // detector is made first and finds the recording through the slot.
    program->detector = make_detector(*program, recording_slot);
    // Made last of the three, as it copies weak pointers to the UI and the detector. Storing it in
    // the slot straight afterwards is what brings the hooks made earlier to life.
    program->recording = make_recording(*program);
    *recording_slot = program->recording;
    // The order of these calls is the order at exit: recording, detector, llama server, and
    // further down the MCP servers. A running recording is thus merged and queued before anything
    // else is taken down.
    add_recording_exit_hook(*program->exit_hooks, program->recording);
    add_detector_exit_hook(*program->exit_hooks, program->detector);
    // Before the local MCP servers' hook, which later subsystems add after this one.
    add_local_inference_exit_hook(*program->exit_hooks, program->local_inference);
    program->mcp_servers = make_local_mcp_servers(*program);
    // Takes the credential store by shared pointer, unlike the MCP servers, and gets the blocking
    // pool to run on.
    program->secret_vault = std::make_shared<edge::secrets::SecretVault>(program->platform.credential_store,
        runtime.blocking_executor(), keychain_service_name(context.config.identifier));
    // Has to stay behind the three hooks above, because run() keeps the order of adding.
    add_mcp_exit_hook(*program->exit_hooks, program->mcp_servers);
    program->edge_tools = std::make_shared<edge::EdgeToolServices>(program->mcp_servers);
    // The protected browser reads the vault's catalog and providers; a name lookup waits on the network,
    // so it runs on the transfer pool. The catalog's activation asks it whether the open session's alias
    // is still active (its slot first, then the catalog).
    auto const resolver = common::http::make_system_resolver(runtime.transfer_executor());
    // The second argument points at the vault's state but shares ownership of the whole vault, so
    // the state cannot vanish while the browser uses it.
    program->edge_tools->browser = std::make_shared<edge::ProtectedBrowser>(program->mcp_servers,
        std::shared_ptr<edge::secrets::SecretVaultState>(program->secret_vault, &program->secret_vault->state()),
        program->secret_vault->providers(), resolver);
    // Weak, because the browser already owns a share of the vault: a strong pointer stored in the
    // vault's state would keep both alive for ever. The catalog handed in is ignored, as the
    // browser looks at the catalog itself.
    program->secret_vault->state().browser_session_check
        = [weak = std::weak_ptr(program->edge_tools->browser)](
              edge::secrets::ActiveCatalog&) { return close_browser_session_unless_active(weak); };
    // The secret tools reach the vault through the edge tool services, with the same resolver.
    auto secret_access = std::make_shared<edge::EdgeSecretAccess>();
    auto const& vault = program->secret_vault;
    // This pointer and the two field sources below refer to parts inside the vault, yet each
    // counts as an owner of the vault as a whole. None of the parts may be deleted on its own.
    secret_access->vault = std::shared_ptr<edge::secrets::SecretVaultState>(vault, &vault->state());
    secret_access->one_password
        = std::shared_ptr<edge::secrets::SecretFieldSource>(vault, &vault->providers().one_password);
    secret_access->native = std::shared_ptr<edge::secrets::SecretFieldSource>(vault, &vault->providers().native);
    secret_access->resolver = resolver;
    // Set before the program is handed out, so the tools find their secret access in place from
    // their first call.
    program->edge_tools->secret_access = std::move(secret_access);
    // A failure here fails the whole start: the caller gets the error text, and the services built
    // so far are released with the program pointer.
    auto screenshot_folder = common::files::PrivateTempFolder::create("zarn-screenshot");
    if (!screenshot_folder)
        return std::unexpected(std::move(screenshot_folder).error());
    program->screenshot_folder = std::move(*screenshot_folder);
    return program;
}

}
