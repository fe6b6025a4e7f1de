/*
 * Builds the table of command bodies by handing each command group a small bundle of the program's
 * services, and routes a page's call to whoever answers it. Each group registers into the same
 * table, and the first failure ends the build with its error text, so a caller gets a full table
 * or none. Most of the care goes into the cloud link: its client options are also the source of
 * the kit downloader's trust and host mappings, so these are derived before the options are moved
 * into the client. Several callbacks refer to the program's shell without owning it, so the shell
 * must outlive the table.
 */
#include "desktop/app/command_registry.h"

#include "common/async/runtime.h"
#include "common/files/private_temp_folder.h"
#include "common/files/whole_file.h"
#include "common/try.h"
#include "desktop/app/app_module.h"
#include "desktop/brand/brand_commands.h"
#include "desktop/cloud/agents_commands.h"
#include "desktop/cloud/connection_commands.h"
#include "desktop/cloud/desktop_host.h"
#include "desktop/cloud/edge_log_commands.h"
#include "desktop/cloud/edge_tool_commands.h"
#include "desktop/cloud/edge_transcription_commands.h"
#include "desktop/cloud/speech_runtime_runner.h"
#include "desktop/commands/keychain_commands.h"
#include "desktop/commands/open_commands.h"
#include "desktop/commands/system_commands.h"
#include "desktop/commands/window_commands.h"
#include "desktop/detector/meeting_detector.h"
#include "desktop/llama/inference_commands.h"
#include "desktop/mcp/mcp_commands.h"
#include "desktop/model/language_model_commands.h"
#include "desktop/model/transcription_model_commands.h"
#include "desktop/recording/input_devices.h"
#include "desktop/recording/recording_commands.h"
#include "desktop/secrets/secret_commands.h"
#include "desktop/upload/upload_queue_commands.h"
#include "edge-core/acp/agent/stop_all_agents.h"
#include "edge-core/llama/local_inference.h"
#include "edge-core/secrets/secret_vault.h"
#include "edge-core/ws/cookbook/cookbook_handler.h"
#include "edge-core/ws/edge_mcp_dispatcher.h"
#include "edge-core/ws/inference.h"
#include "edge-core/ws/protected_browser_session.h"
#include "edge-core/ws/ws_client.h"
#include "edge-core/ws/ws_root_certificates.h"
#include "platform/screen/screen_capture.h"

namespace zarn::desktop {

namespace {

// What every desktop host (the cloud connection's and the speech runtime's) uses of the program.
DesktopHostServices host_services(ProgramServices const& program)
{
    // The callback is copied into long-lived hosts, so it holds only a weak reference and doesn't
    // extend the lifetime of the screen capture.
    std::weak_ptr<platform::screen::ScreenCapture> screen = program.platform.screen;
    // When the program has no screenshot folder, temp_dir is the empty path, which whoever uses
    // these services has to expect.
    return DesktopHostServices {
        .capture_screen_png = [screen](std::filesystem::path const& path) -> std::expected<void, std::string> {
            // Locking on each call keeps the capture object alive until the picture is written.
            // Once the object is gone, the call returns an error instead of reaching a dead
            // pointer.
            auto shared = screen.lock();
            if (!shared)
                return std::unexpected(std::string("GetDC(screen) failed"));
            return shared->capture_png(path);
        },
        .realtime_transcription = realtime_transcription_handler(program.clock),
        .temp_dir = program.screenshot_folder ? program.screenshot_folder->path() : std::filesystem::path(),
    };
}

// The cloud link's client: the shipped trust and resolution, or the test route of zarn-test-shell
// (its CA and its host mappings), the same route the bridge takes.
std::expected<edge::WsClientOptions, std::string> link_client_options(BrandTestRoute const& route)
{
    edge::WsClientOptions options;
    // Without a CA file trust_pem stays unset, which program_command_bodies relies on to fall back
    // to the shipped root certificates for kit archives.
    if (route.ca_file) {
        // The result has two layers: the outer one fails on a read error, the inner one is empty
        // when the file doesn't exist. Both end in an error here, so a mistyped CA path never
        // falls back silently to the shipped roots.
        auto pem = common::files::read_whole_file(*route.ca_file);
        if (!pem)
            return std::unexpected(pem.error());
        if (!*pem)
            return std::unexpected("read " + route.ca_file->string() + ": no such file");
        options.trust_pem = std::move(**pem);
    }
    for (auto const& mapping : route.connect_to)
        options.connect_to.push_back(
            { .host = mapping.host, .port = mapping.port, .loopback_port = mapping.loopback_port });
    return options;
}

}

std::expected<CommandBodies, std::string> program_command_bodies(std::shared_ptr<ProgramServices> const& program)
{
    CommandBodies bodies;
    // One downloader, and so one table of per-file locks, for the speech and the language models.
    auto downloader = std::make_shared<const stt::ModelDownloader>(
        program->http_client, stt::ModelDownloadSettings {}, *program->speech_model_catalog);
    // The downloader is copied rather than moved into this bundle, because the language model
    // commands below take the same instance.
    auto speech_models = std::make_shared<const TranscriptionModelServices>(TranscriptionModelServices {
        .data_folders = program->data_folders,
        .catalog = program->speech_model_catalog,
        .downloader = downloader,
    });
    TRY(register_transcription_model_commands(bodies, std::move(speech_models)));
    TRY(register_language_model_commands(bodies,
        std::make_shared<const LanguageModelServices>(LanguageModelServices {
            .data_folders = program->data_folders,
            .local = program->local_inference,
            .downloader = downloader,
        })));
    TRY(register_inference_commands(bodies,
        std::make_shared<const InferenceCommandServices>(InferenceCommandServices {
            .data_folders = program->data_folders,
            .local = program->local_inference,
        })));

    TRY(register_shell_window_commands(bodies,
        std::make_shared<const ShellWindowCommandServices>(ShellWindowCommandServices {
            .ui = program->ui,
            .data_folders = program->data_folders,
        })));
    // The allowed keys are copied out through a dereference, so keychain_allowed_keys must be set
    // before this function runs.
    TRY(register_keychain_commands(bodies,
        std::make_shared<const KeychainServices>(KeychainServices {
            .store = program->platform.credential_store,
            .service_name = keychain_service_name(program->context.config.identifier),
            .allowed_keys = *program->keychain_allowed_keys,
        })));
    TRY(register_open_commands(
        bodies, std::make_shared<const OpenServices>(OpenServices { .opener = program->platform.opener })));
    // Not const like the other bundles, since its gpu record is attached after construction.
    auto system = std::make_shared<SystemServices>();
    // The GPU local inference would use, from the llama server's device listing (once per process).
    system->gpu = std::make_shared<GpuRecord>([local = program->local_inference]() -> std::optional<GpuDevice> {
        // Runs when the record is asked for, not at registration, so building the table doesn't
        // wait for a device listing. No device gives an empty result rather than an error.
        auto const& device = local->device_info();
        if (!device)
            return std::nullopt;
        return GpuDevice { .name = device->name, .budget_bytes = device->memory_bytes };
    });
    TRY(register_system_commands(bodies, std::move(system)));

    TRY(recording::register_recording_commands(bodies, program->recording));
    TRY(recording::register_input_device_commands(bodies, program->platform.capture));
    TRY(detector::register_detector_commands(bodies, program->detector));
    auto upload = std::make_shared<UploadQueueCommandServices>();
    upload->queue = program->upload_queue;
    upload->picked_paths = program->picked_paths;
    // The shell is captured by reference, not owned: the queue commands must not emit after the
    // shell is destroyed.
    upload->emit = [&shell = program->shell](std::string_view event, common::json::Value const& payload) {
        return shell.emit(event, payload);
    };
    TRY(register_upload_queue_commands(bodies, std::move(upload)));
    TRY(register_brand_commands(bodies,
        BrandCommandServices {
            .client = program->brand_net_client,
            .picked = program->picked_paths,
            .upload_gate = program->upload_path_gate,
            .shell = &program->shell,
            .downloads_dir = &downloads_dir,
        }));

    // Read once for both the link and the kit downloads, so the two can't end up with different
    // authorities or routes.
    auto ws_options = link_client_options(program->platform.brand_test_route);
    // An unreadable or missing test CA stops the whole registration, not just the cloud commands.
    if (!ws_options)
        return std::unexpected(ws_options.error());
    // Kit archives come from the cloud the link talks to, checked against the same authorities.
    common::http::TlsTrust const kit_trust
        = common::http::TlsTrustPem { ws_options->trust_pem.value_or(std::string(edge::ws_root_certificates_pem())) };
    // (Test builds) the same loopback stand-ins for the cloud's hosts as the link.
    std::vector<common::http::HttpConnectTo> kit_connect_to;
    // A mapping of port 443 to loopback port 8443, for instance, makes a kit request for that host
    // and port 443 connect to 8443 on the local machine. With no mappings the list stays empty.
    for (auto const& mapping : ws_options->connect_to)
        kit_connect_to.push_back({ .host = mapping.host,
            .port = mapping.port,
            .connect_host = "127.0.0.1",
            .connect_port = mapping.loopback_port });
    // This move spends ws_options, so the kit trust and mappings above must be taken first;
    // value_or copied the PEM there and left the original for the link.
    auto ws_client = edge::WsClient::create(std::move(*ws_options));
    if (!ws_client)
        return std::unexpected(ws_client.error());
    auto link = std::make_shared<edge::WsLinkServices>();
    link->executor = program->runtime.executor();
    link->client = *ws_client;
    // The handlers of the agent service and kits plug in here as those subsystems are built; until
    // then the router answers as for unhandled types.
    auto handlers = std::make_shared<edge::WsHandlerTable>();
    handlers->handle_inference_request = edge::inference_request_handler(
        std::make_shared<const edge::InferenceRequestServices>(edge::InferenceRequestServices {
            .local = program->local_inference,
            .blocking_executor = program->runtime.blocking_executor(),
            .transfer_executor = program->runtime.transfer_executor(),
        }));
    handlers->handle_cookbook_request = edge::cookbook::cookbook_request_handler(
        std::make_shared<const edge::cookbook::CookbookServices>(edge::cookbook::CookbookServices {
            .blocking_executor = program->runtime.blocking_executor(),
            .transfer_executor = program->runtime.transfer_executor(),
            .http_client = program->http_client,
            .clock = program->clock,
            .trust = kit_trust,
            .connect_to = std::move(kit_connect_to),
            .limits = {},
        }));
    handlers->dispatch_edge_mcp_request = edge::edge_mcp_request_handler(program->edge_tools);
    // The lambda shares ownership of the edge tools and looks at the browser on each call, so a
    // message to close the session does nothing when there is no browser.
    handlers->close_protected_browser_session = [tools = program->edge_tools] {
        if (tools->browser)
            tools->browser->spawn_close_session_task();
    };
    // The table is handed over here, so any further handler must be set above this line.
    link->handlers = std::move(handlers);
    link->hooks = edge::acp::agent_link_hooks(program->acp_agents, program->runtime.executor(), program->clock);
    // The host services are built once, at registration, and copied into make_host; only the data
    // folder is supplied anew for each host. The link is moved in, so it has to be complete by
    // now.
    TRY(register_connection_commands(bodies,
        std::make_shared<const CloudConnectionServices>(CloudConnectionServices {
            .link_state = program->link_state,
            .link = std::move(link),
            .resolve_data_dir = [folders = program->data_folders] { return folders.roaming(); },
            .make_host = [&shell = program->shell, services = host_services(*program)](
                             std::filesystem::path const& data_dir) -> std::shared_ptr<edge::EdgeHost> {
                return desktop_host_new(shell, data_dir, services);
            },
        })));

    TRY(register_edge_log_commands(
        bodies, std::make_shared<const EdgeLogServices>(EdgeLogServices { program->data_folders })));
    // The agents endpoint trusts the same public roots as the websocket, shipped with the program.
    TRY(register_agents_commands(bodies,
        std::make_shared<const AgentsCommandServices>(AgentsCommandServices {
            .client = program->http_client,
            .settings = { .trust = common::http::TlsTrustPem { std::string(edge::ws_root_certificates_pem()) } },
        })));
    // Calls host_services a second time, so this host gets its own transcription handler while
    // sharing the screen capture and screenshot folder with the cloud connection's host.
    TRY(register_edge_transcription_commands(bodies,
        std::make_shared<const EdgeTranscriptionServices>(EdgeTranscriptionServices {
            .shell = &program->shell,
            .data_folders = program->data_folders,
            .run_stt_runtime = speech_runtime_runner(program->speech_runtime, program->link_state),
            .host_services = host_services(*program),
        })));
    TRY(register_mcp_commands(bodies, program->mcp_servers));
    TRY(register_edge_tool_commands(bodies, program->edge_tools));
    // The vault pointer is an aliasing shared_ptr: it points at the state inside the secret vault
    // but shares ownership of the whole vault, so the state can't be destroyed while these
    // commands hold it.
    TRY(register_secret_commands(bodies,
        std::make_shared<const SecretCommandServices>(SecretCommandServices {
            .vault = std::shared_ptr<edge::secrets::SecretVaultState>(
                program->secret_vault, &program->secret_vault->state()),
            .executor = program->runtime.executor(),
            .blocking_executor = program->runtime.blocking_executor(),
            .data_folders = program->data_folders,
            .native = edge::secrets::NativeChangeServices {
                .store = program->platform.credential_store,
                .keychain_service = program->secret_vault->keychain_service(),
            },
        })));
    return bodies;
}

// The order decides who wins: "plugin:app|name" is answered by the first step and never reaches
// the modules or the dispatcher.
bool route_program_call(config::GeneratedContext const& context, ShellModules& modules, Dispatcher& dispatcher,
    platform::shell::InvokeCall call)
{
    if (answer_app_module_command(context, call))
        return true;
    // The first two steps borrow the call, and one that returns false must leave it intact for the
    // next.
    if (modules.handle(call))
        return true;
    // The call is moved only at this last step, since nothing after it needs the call; the
    // dispatcher's answer becomes the result.
    return dispatcher.invoke_handler(std::move(call));
}

}
