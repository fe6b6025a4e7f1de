/*
 * Launches node with the embedded driver script and writes form values to it over a private pipe.
 * The start checks the options, makes the pipe, hands the read end to the child as its standard
 * error, and puts the write end in a shared channel that the running server receives. Later writes
 * lock that channel's mutex and share its broken flag, so a failed write stops the ones after it.
 */
#include "edge-core/mcp/protected_browser_driver.h"

#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "edge-core/mcp/protected_browser_driver_script.h"
#include "edge-core/secrets/catalog_validation.h"

#include <cerrno>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace zarn::edge::mcp {

using common::json::Value;

std::string_view protected_browser_driver_script()
{
    return std::string_view(
        generated::protected_browser_driver_script, sizeof(generated::protected_browser_driver_script) - 1);
}

// The services are held by reference across the wait, so the caller must keep them alive until
// this coroutine ends. The configuration must have its protected_browser part, because it is
// dereferenced without a test.
boost::asio::awaitable<std::expected<McpRunningServer, std::string>> start_protected_browser_driver(
    std::string id, McpServerConfig config, McpLaunchServices const& services)
{
    (void)id;
    ProtectedBrowserConfig const& options = *config.protected_browser;
    if (auto checked = secrets::validate_protected_browser_config(options); !checked)
        co_return std::unexpected(std::move(checked).error());
    std::string const argument = protected_browser_config_argument(options);

    // The "--" ends node's own options, so the JSON after it reaches the script as an argument.
    McpCommand command = command_via_cmd_shim(
        services.node_program, { "-e", std::string(protected_browser_driver_script()), "--", argument });

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        co_return std::unexpected(std::string("could not create the private browser channel"));
    // Each descriptor gets an owner at once, so the early returns below close both ends.
    common::process::OwnedFd read_end(ends[0]);
    auto channel = std::make_shared<PrivateBrowserChannel>(common::process::OwnedFd(ends[1]));

    common::process::SpawnOptions spawn_options { .program = command.program, .arguments = command.arguments };
    spawn_options.environment_removal_prefixes = { "PLAYWRIGHT_MCP_" };
    // NODE_OPTIONS would add options to the child's node, and SSLKEYLOGFILE names a file that
    // receives TLS session keys.
    spawn_options.environment_removals = { "DEBUG", "PWDEBUG", "NODE_OPTIONS", "SSLKEYLOGFILE" };
    spawn_options.stdin_mode = common::process::Stdio::Pipe;
    spawn_options.stdout_mode = common::process::Stdio::Pipe;
    spawn_options.stderr_mode = common::process::Stdio::Descriptor;
    spawn_options.stderr_descriptor = read_end.get();

    // The read end must stay open until the spawn has handed it over; it is closed right after.
    auto starting = spawn_and_initialize(std::move(spawn_options), "node", config.name, services);
    auto started = co_await std::move(starting);
    // While our copy of the read end stayed open, the pipe would still have a reader after the
    // child exited: writes would fill it and then block instead of failing.
    read_end.reset();
    if (!started)
        co_return std::unexpected(std::move(started).error());
    co_return McpRunningServer(
        config.name, launch_spec_of(config), std::move(started->first), std::move(started->second), std::move(channel));
}

std::expected<void, std::string> private_browser_channel_write(
    std::string const& session, Value const& values, PrivateBrowserChannel& channel)
{
    if (!values.is_object())
        return std::unexpected(std::string("invalid private browser values"));
    std::string line;
    line.reserve(128);
    line += R"({"session":)";
    common::json::append_string(line, session);
    line += R"(,"values":)";
    common::json::append(line, values);
    line += "}\n";

    // Failures from here on are kept in this variable rather than returned, so that every path
    // reaches the wipe of the buffer below.
    std::expected<void, std::string> outcome;
    {
        std::lock_guard lock(channel.mutex);
        if (channel.is_broken || !channel.write_end.is_valid()) {
            outcome = std::unexpected(std::string("private browser channel is unavailable"));
        } else {
            std::size_t written = 0;
            // A write may take part of the line: if 60 of 100 bytes go first, the next call starts
            // at offset 60 with 40 left. The mutex is held throughout, so another line cannot land
            // between the parts.
            while (written < line.size()) {
                ssize_t const count = ::write(channel.write_end.get(), line.data() + written, line.size() - written);
                // An interrupted call wrote nothing, so the same offset is tried again.
                if (count < 0 && errno == EINTR)
                    continue;
                // Zero counts as failure too; otherwise the loop would repeat without progress.
                if (count <= 0) {
                    channel.is_broken = true;
                    outcome = std::unexpected(std::string("private browser channel failed"));
                    break;
                }
                written += static_cast<std::size_t>(count);
            }
        }
    }
    ::explicit_bzero(line.data(), line.size());
    return outcome;
}

}
