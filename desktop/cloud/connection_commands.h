// The web interface's cloud-link commands, plugged into the dispatcher: ws_connect opens (or
// replaces) the one websocket to the cloud, ws_disconnect closes it, ws_notify_tools_changed tells
// the cloud that the local tools changed. The link itself lives in edge-core/ws (ws_link.h); these
// bodies only resolve the data folder, make the connection's host and call into it.
#pragma once

#include "desktop/dispatcher/command_bodies.h"
#include "edge-core/ws/edge_host.h"
#include "edge-core/ws/link_state.h"
#include "edge-core/ws/ws_link.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zarn::desktop {

struct CloudConnectionServices {
    std::shared_ptr<edge::LinkState> link_state;
    std::shared_ptr<edge::WsLinkServices const> link;
    // The roaming data folder, or the shell's error text.
    std::function<std::expected<std::filesystem::path, std::string>()> resolve_data_dir;
    // Makes the host of a new connection for that folder (desktop_host_new); each call a new host.
    std::function<std::shared_ptr<edge::EdgeHost>(std::filesystem::path const& data_dir)> make_host;
};

// Registers ws_connect, ws_disconnect and ws_notify_tools_changed.
std::expected<void, std::string> register_connection_commands(
    CommandBodies& bodies, std::shared_ptr<CloudConnectionServices const> services);

}
