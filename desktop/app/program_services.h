// The process-wide objects of the running program, made once at start-up after the shell exists
// and handed to the command bodies and the setup step: nothing of the program lives in a global.
//
// The platform services (tray, credential store, audio capture, screen, opener) come from the
// caller, so that the program uses the desktop's own and the test shell its stand-ins.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <vector>

#include "common/files/data_folders.h"
#include "common/state/install_once.h"

namespace zarn::common {
class Clock;
}
namespace zarn::common::async {
class Runtime;
class Semaphore;
}
namespace zarn::common::http {
class HttpClient;
}
namespace zarn::platform::audio {
class CaptureFacility;
class MicrophoneUseProbe;
}
namespace zarn::platform::windows {
class WindowList;
}
namespace zarn::platform::credentials {
class CredentialStore;
}
namespace zarn::platform::opener {
class Opener;
}
namespace zarn::platform::screen {
class ScreenCapture;
}
namespace zarn::platform::shell {
class Shell;
}
namespace zarn::common::files {
class PrivateTempFolder;
}
namespace zarn::edge {
class LinkState;
struct LocalInferenceServices;
struct EdgeToolServices;
}
namespace zarn::edge::mcp {
class LocalMcpServers;
}
namespace zarn::edge::secrets {
class SecretVault;
}
namespace zarn::edge::acp {
class JournalRegistry;
struct AgentServices;
}
namespace zarn::stt {
struct SpeechModelCatalog;
struct SpeechRuntimeServices;
}

#include "desktop/brand/brand_test_route.h"
#include "platform/tray/tray.h"

namespace zarn::desktop {

namespace config {
struct GeneratedContext;
}

class NativeUi;
class ExitHooks;
class UploadQueue;
class UploadJournal;
class PickedPaths;
class BrandNetPolicySlot;
class BrandNetClient;
namespace recording {
struct RecordingContext;
}
namespace detector {
class MeetingDetector;
}

struct PlatformServices {
    platform::shell::TrayFactory make_tray;
    std::shared_ptr<platform::credentials::CredentialStore> credential_store;
    std::shared_ptr<platform::audio::CaptureFacility> capture;
    std::shared_ptr<platform::screen::ScreenCapture> screen;
    std::shared_ptr<platform::opener::Opener> opener;
    // The meeting detector's probes: who records from the microphone, and the visible windows.
    std::shared_ptr<platform::audio::MicrophoneUseProbe> microphone_use;
    std::shared_ptr<platform::windows::WindowList> window_list;
    // Test builds only (zarn-test-shell): a CA to trust and host:port → loopback mappings, so that
    // the shipped hosts can be reached on loopback test servers. The program leaves it empty.
    BrandTestRoute brand_test_route {};
};

// The desktop's own services: the indicator tray, the Secret Service, PulseAudio, X11 and xdg-open.
PlatformServices desktop_platform_services(std::string const& identifier);

using KeychainAllowedKeysList = std::vector<std::string>;

struct ProgramServices {
    config::GeneratedContext const& context;
    common::async::Runtime& runtime;
    platform::shell::Shell& shell;
    common::files::DataFolders data_folders;
    std::shared_ptr<common::Clock const> clock;
    std::shared_ptr<common::http::HttpClient const> http_client;
    PlatformServices platform;
    // The keys the keychain allows besides its fixed ones; the setup step installs them once.
    std::shared_ptr<common::InstallOnce<KeychainAllowedKeysList>> keychain_allowed_keys;
    std::shared_ptr<NativeUi> ui;
    std::shared_ptr<UploadJournal> upload_journal;
    std::shared_ptr<UploadQueue> upload_queue;
    std::shared_ptr<PickedPaths> picked_paths;
    // The network policy of the web interface's bridge; the setup step installs it once.
    std::shared_ptr<BrandNetPolicySlot> brand_net_policy;
    // The bridge's one HTTP client.
    std::shared_ptr<BrandNetClient> brand_net_client;
    // At most two uploads of picked files at a time.
    std::shared_ptr<common::async::Semaphore> upload_path_gate;
    std::shared_ptr<recording::RecordingContext const> recording;
    std::shared_ptr<edge::LinkState> link_state;
    // The speech models: the compiled-in catalogue with the digests of the configuration folder's
    // pins file, read once here.
    std::shared_ptr<stt::SpeechModelCatalog const> speech_model_catalog;
    // What every speech runtime uses: the process's one ONNX Runtime, the catalogue, the claimed jobs.
    std::shared_ptr<stt::SpeechRuntimeServices const> speech_runtime;
    // The meeting detector; the setup step starts its threads, the exit hook "detector" ends them.
    std::shared_ptr<detector::MeetingDetector> detector;
    // What runs when the program ends (the Exit run event); the recording's stop is the first hook.
    std::shared_ptr<ExitHooks> exit_hooks;
    // Local inference: the shared llama server, the cloud's model configuration and inference
    // slot, the device probe's record. The exit hook "llama" unloads the server.
    std::shared_ptr<edge::LocalInferenceServices> local_inference;
    // The local MCP servers: their tables, the output gate and the local operation permits; the
    // exit hook "mcp" takes them down.
    std::shared_ptr<edge::mcp::LocalMcpServers> mcp_servers;
    // The edge tool server's state (its route tables and the screenshot consent) over mcp_servers.
    std::shared_ptr<edge::EdgeToolServices> edge_tools;
    // Where the desktop hosts write screen captures before reading them back: a private folder of
    // this process, removed with the services.
    std::shared_ptr<common::files::PrivateTempFolder const> screenshot_folder;
    // The agent turn journals of this process, one per "acp-turns" folder (at most 32); the cloud
    // agent service's handlers open the roaming folder's journal through it.
    std::shared_ptr<edge::acp::JournalRegistry> acp_journals;
    // The agent service's process-wide state: the running agents, the agent table, the pending
    // permission requests and the limiter of native usage scans. This host runs no agents.
    std::shared_ptr<edge::acp::AgentServices> acp_agents;
    // The secret vault: the catalog in force, its activation record, the native read permits and
    // the providers that read granted fields.
    std::shared_ptr<edge::secrets::SecretVault> secret_vault;
};

// Everything is made; nothing runs yet. `context`, `runtime` and `shell` outlive the result.
std::expected<std::shared_ptr<ProgramServices>, std::string> make_program_services(
    config::GeneratedContext const& context, common::async::Runtime& runtime, platform::shell::Shell& shell,
    common::files::DataFolders data_folders, std::shared_ptr<common::http::HttpClient const> http_client,
    PlatformServices platform);

}
