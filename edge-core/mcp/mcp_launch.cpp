/*
 * Starts a configured MCP server and brings it to the point where requests can be sent.
 * mcp_start_server builds the spawn options and resolves keychain references in the environment;
 * spawn_and_initialize then starts the process off the worker threads, attaches the client and
 * performs the initialize exchange under a time limit. From the moment the client exists, a
 * generation owns its shutdown, so both a failed start and the end of a running server go through
 * begin_cleanup. The services reference is used across suspensions and must outlive the awaited
 * call.
 */
#include "edge-core/mcp/mcp_launch.h"

#include "common/async/spawn_blocking.h"
#include "common/async/timeout.h"
#include "common/process/spawn.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include <string.h>

namespace zarn::edge::mcp {

namespace {

constexpr std::string_view keyring_scheme = "keyring://";
constexpr std::string_view tool_secret_prefix = "tool_secret.";

}

std::filesystem::path system_temporary_folder()
{
    // The error_code form does not throw when the folder is missing or not a directory. The
    // fallback then takes TMPDIR as it stands, or /tmp if it is unset or empty.
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error) {
        char const* named = std::getenv("TMPDIR");
        return named != nullptr && *named != '\0' ? std::filesystem::path(named) : std::filesystem::path("/tmp");
    }
    return folder;
}

McpRunningServer::McpRunningServer(std::string name, McpLaunchSpec spec,
    std::shared_ptr<McpServerGeneration> generation, McpPeer peer, std::shared_ptr<PrivateBrowserChannel> channel)
    : name(std::move(name))
    , spec(std::move(spec))
    , generation(std::move(generation))
    , peer(std::move(peer))
    , channel(std::move(channel))
{
}

McpRunningServer::~McpRunningServer()
{
    // A moved-from shared_ptr is null, so an object that gave its generation away starts no
    // clean-up. The clean-up runs as its own task; the destructor does not wait for it.
    if (generation)
        generation->begin_cleanup();
}

// Passes the program and its arguments on unchanged; no shell or wrapper is put between them and
// the spawn.
McpCommand command_via_cmd_shim(std::string const& program, std::vector<std::string> const& arguments)
{
    return McpCommand { program, arguments };
}

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames below (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<std::expected<std::string, std::string>> resolve_env_value(
    std::string value, McpLaunchServices const& services)
{
    // Only values that start with the scheme are looked up; all others reach the child literally.
    if (!value.starts_with(keyring_scheme))
        co_return value;
    std::string account = value.substr(keyring_scheme.size());
    if (!account.starts_with(tool_secret_prefix))
        co_return std::unexpected(fmt::format("refusing to read non-tool keychain key: {}", account));
    if (!services.read_keychain)
        co_return std::unexpected(fmt::format("secret not in keychain: {}", account));
    // Copies the reader and both names, so the blocking thread uses nothing of this coroutine's
    // frame.
    auto read = [reader = services.read_keychain, service = services.keychain_service, account] {
        return reader(service, account);
    };
    auto stored = co_await common::async::spawn_blocking(services.runtime->blocking_executor(), std::move(read));
    // Three layers are checked in turn: the blocking task itself, the keychain read, and whether
    // an entry was found. Only after all three is the triple dereference below valid.
    if (!stored)
        co_return std::unexpected(stored.error().to_string());
    if (!*stored)
        co_return std::unexpected(std::move(*stored).error());
    if (!**stored)
        co_return std::unexpected(fmt::format("secret not in keychain: {}", account));
    co_return std::move(***stored);
}

boost::asio::awaitable<std::expected<std::pair<std::shared_ptr<McpServerGeneration>, McpPeer>, std::string>>
spawn_and_initialize(
    common::process::SpawnOptions options, std::string spawn_label, std::string name, McpLaunchServices const& services)
{
    auto& runtime = *services.runtime;
    // The lambda owns the options and is mutable because it overwrites the secret values after the
    // spawn, whether that succeeded or not. explicit_bzero is used since a plain memset on memory
    // about to be freed may be optimized away.
    auto start = [options = std::move(options)]() mutable {
        auto child = common::process::spawn(options);
        // Resolved secrets live only in the child's environment from here on.
        for (auto& [variable, value] : options.environment_additions)
            ::explicit_bzero(value.data(), value.size());
        return child;
    };
    auto spawned = co_await common::async::spawn_blocking(runtime.blocking_executor(), std::move(start));
    // The outer failure is the blocking task's, the inner one the spawn's; both carry the same
    // label.
    if (!spawned)
        co_return std::unexpected(fmt::format("spawn '{}': {}", spawn_label, spawned.error().to_string()));
    if (!*spawned)
        co_return std::unexpected(fmt::format("spawn '{}': {}", spawn_label, spawned->error().reason()));

    // The client loop writes this cell and the generation reads it, so both must be given the same
    // one.
    auto closed_cleanly = std::make_shared<std::atomic<bool>>(false);
    auto service = start_mcp_client(runtime, std::move(**spawned), closed_cleanly, services.timings);
    if (!service)
        co_return std::unexpected(fmt::format("init MCP server '{}': {}", name, service.error()));
    McpPeer peer = service->peer();
    // Created before the initialize exchange, so that a failure there already has an owner for the
    // child's clean-up.
    auto generation = std::make_shared<McpServerGeneration>(runtime.executor(), closed_cleanly, std::move(*service));

    auto initializing = mcp_initialize(peer);
    auto initialized
        = co_await common::async::with_timeout(services.timings.initialize_timeout, std::move(initializing));
    std::optional<std::string> failure;
    // No value in the outer layer means the time limit passed; an error in the inner one comes
    // from the exchange itself.
    if (!initialized)
        failure = fmt::format("initialization timed out after {}", timeout_text(services.timings.initialize_timeout));
    else if (!*initialized)
        failure = std::move(*initialized).error();
    if (failure) {
        // Not left to itself: a child that ignores the end of its input would live on.
        generation->begin_cleanup();
        // Returns without waiting for the clean-up, which continues as a task of its own.
        co_return std::unexpected(fmt::format("init MCP server '{}': {}", name, *failure));
    }
    co_return std::pair { std::move(generation), std::move(peer) };
}

boost::asio::awaitable<std::expected<McpRunningServer, std::string>> mcp_start_server(
    std::string id, McpServerConfig config, McpLaunchServices const& services)
{
    (void)id;
    McpCommand command = command_via_cmd_shim(config.command, config.args);
    common::process::SpawnOptions options { .program = command.program, .arguments = command.arguments };

    std::filesystem::path const folder = services.temporary_folder / "zarn-mcp";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    options.working_folder = folder;

    // Resolved one after another before anything is spawned, so the first value that fails ends
    // the start with no process to clean up.
    for (auto const& [name, value] : config.env) {
        auto resolved = co_await resolve_env_value(value, services);
        if (!resolved)
            co_return std::unexpected(std::move(resolved).error());
        options.environment_additions.emplace_back(name, std::move(*resolved));
    }
    options.stdin_mode = common::process::Stdio::Pipe;
    options.stdout_mode = common::process::Stdio::Pipe;
    // Standard output carries only protocol lines; what the server writes to standard error goes
    // to our own standard error.
    options.stderr_mode = common::process::Stdio::Inherit;

    // The command labels spawn errors and the configured name labels later ones: "spawn 'tool':
    // ..." against "init MCP server 'files': ...".
    auto started = co_await spawn_and_initialize(std::move(options), config.command, config.name, services);
    // The resolved values live only in the child's environment now.
    if (!started)
        co_return std::unexpected(std::move(started).error());
    // A server started this way has no private browser channel, hence the null pointer.
    co_return McpRunningServer(
        config.name, launch_spec_of(config), std::move(started->first), std::move(started->second), nullptr);
}

#pragma GCC diagnostic pop

}
