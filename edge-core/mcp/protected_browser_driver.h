// The protected-browser driver: a local MCP server whose configuration carries a
// `protected_browser` part runs as `node -e SCRIPT -- CONFIG` (the driver script embedded in the
// program) with a private value pipe on its standard error: the driver reads form values only
// from there, so they never travel through MCP messages, command lines, files or the environment.
//
// Start, after validate_protected_browser_config: the configuration's command, args and env are
// not used; the child inherits our environment without the variables whose names begin with
// "PLAYWRIGHT_MCP_" and without DEBUG, PWDEBUG, NODE_OPTIONS and SSLKEYLOGFILE; both pipe ends are
// close-on-exec, so no later child holds the write end and the driver sees the end of its private
// stream when the channel goes. Error texts:
//   "invalid protected browser configuration"      the options check refused
//   "could not create the private browser channel"
//   "spawn 'node': {system error}"
//   "init MCP server '{name}': {error}"
//
// private_browser_channel_write puts one line {"session":…,"values":{…}} into the pipe, whole
// (writes are serialised), and wipes its buffer. It blocks: run it on the blocking pool. Errors:
//   "invalid private browser values" / "private browser channel is unavailable" /
//   "private browser channel failed"
#pragma once

#include "common/json/json_value.h"
#include "common/process/owned_fd.h"
#include "edge-core/mcp/mcp_launch.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace zarn::edge::mcp {

// The desktop's write end of the driver's private pipe. Closed when the last reference goes.
struct PrivateBrowserChannel {
    explicit PrivateBrowserChannel(common::process::OwnedFd write_end)
        : write_end(std::move(write_end))
    {
    }

    // Guards write_end and is_broken.
    std::mutex mutex;
    common::process::OwnedFd write_end;
    // Set by a write that failed part-way: a line may be cut, so nothing more is written.
    bool is_broken = false;
};

// The driver script's text, embedded at build time.
std::string_view protected_browser_driver_script();

boost::asio::awaitable<std::expected<McpRunningServer, std::string>> start_protected_browser_driver(
    std::string id, McpServerConfig config, McpLaunchServices const& services);

std::expected<void, std::string> private_browser_channel_write(
    std::string const& session, common::json::Value const& values, PrivateBrowserChannel& channel);

}
