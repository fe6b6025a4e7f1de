// Starting one local MCP server: the command, the environment with its "keyring://" references
// resolved, the child in "zarn-mcp" of the temporary folder, the client and its "initialize".
//
// command_via_cmd_shim keeps the one command builder's name, but on this system a program runs
// directly with its argument vector (looked up in the PATH of the child's environment; a script
// with a shebang runs as itself), never through a shell.
//
// Error texts of a start (the synchronisation records them):
//   "refusing to read non-tool keychain key: {account}"   a reference outside "tool_secret."
//   "secret not in keychain: {account}"                   no such stored value
//   the credential store's own text                       the store failed
//   "spawn '{command}': {system error}"                   the process could not be started
//   "init MCP server '{name}': {error}"                   "initialize" failed or timed out
// A child whose initialisation failed is handed to the same background close as any other:
// standard input closed, the grace period, its group killed, reaped. The start does not wait.
//
// Threads: any task on the runtime. The credential store is read on the blocking pool.
#pragma once

#include "common/async/runtime.h"
#include "edge-core/mcp/mcp_client.h"
#include "edge-core/mcp/mcp_generation.h"
#include "edge-core/mcp/mcp_server_config.h"
#include "edge-core/mcp/mcp_timings.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::common::process {
struct SpawnOptions;
}

namespace zarn::edge::mcp {

struct PrivateBrowserChannel;

// The system's temporary folder (TMPDIR, else /tmp). A TMPDIR that names no folder is no error
// here: the spawn then reports the missing working folder.
std::filesystem::path system_temporary_folder();

// Reads one stored secret: the value, nullopt when there is none, or the store's error text.
// Blocking (a D-Bus round trip).
using KeychainReader = std::function<std::expected<std::optional<std::string>, std::string>(
    std::string const& service, std::string const& account)>;

struct McpLaunchServices {
    common::async::Runtime* runtime = nullptr;
    McpTimings timings {};
    // The credential store's service name of the application's entries.
    std::string keychain_service;
    KeychainReader read_keychain;
    // The parent of "zarn-mcp"; the system's temporary folder in the program.
    std::filesystem::path temporary_folder = system_temporary_folder();
    // The program that runs the protected-browser driver, looked up in PATH.
    std::string node_program = "node";
};

// One started server, as the table keeps it. Releasing it begins its generation's clean-up.
struct McpRunningServer {
    std::string name;
    McpLaunchSpec spec;
    std::shared_ptr<McpServerGeneration> generation;
    McpPeer peer;
    std::shared_ptr<PrivateBrowserChannel> channel;

    McpRunningServer(std::string name, McpLaunchSpec spec, std::shared_ptr<McpServerGeneration> generation,
        McpPeer peer, std::shared_ptr<PrivateBrowserChannel> channel);
    McpRunningServer(McpRunningServer&&) noexcept = default;
    McpRunningServer& operator=(McpRunningServer&&) = delete;
    ~McpRunningServer();

    bool is_protected_browser() const { return spec.protected_browser.has_value(); }
};

struct McpCommand {
    std::string program;
    std::vector<std::string> arguments;
};

McpCommand command_via_cmd_shim(std::string const& program, std::vector<std::string> const& arguments);

// The value for the child's environment, or one of the texts above.
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_env_value(
    std::string value, McpLaunchServices const& services);

// Starts an ordinary server (no protected-browser part).
boost::asio::awaitable<std::expected<McpRunningServer, std::string>> mcp_start_server(
    std::string id, McpServerConfig config, McpLaunchServices const& services);

// Spawns on the blocking pool (a child is tied to the thread that spawns it), wraps its streams in
// a client and a generation, and runs "initialize" within the limit. `spawn_label` names the
// program in "spawn '{}': …", `name` the server in "init MCP server '{}': …".
boost::asio::awaitable<std::expected<std::pair<std::shared_ptr<McpServerGeneration>, McpPeer>, std::string>>
spawn_and_initialize(common::process::SpawnOptions options, std::string spawn_label, std::string name,
    McpLaunchServices const& services);

}
