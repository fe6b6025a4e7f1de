// The cloud link's socket loop and its open-connection phase, and the two link operations behind
// the connection commands.
//
// ws_link_connect starts a socket loop (ws_socket_loop) that connects, reports the link's status
// to the host, runs each open connection (run_connection) and, after every failure or close, waits
// out a backoff (1, 2, 4, 8, 16, 30, 30 ... s) and tries again. It ends when a later
// ws_link_connect or ws_link_disconnect supersedes it, or when the cloud refuses the token (HTTP 401
// or 403): then it releases the pending permission requests and stops the agents first.
//
// An open connection gets its own outbox and writer, publishes the outbox in LinkState, queues
// {"action":"ping"} at once and every heartbeat period, ends when the silence exceeds the limit at a
// tick, and hands every text frame to the router.
//
// Threads: each loop is one task; the connection's writer and heartbeat run on that task's strand
// beside the reading, the router's handlers as tasks of their own. LinkState is only touched in
// short lock sections. All log records have the target "zarn_edge_core::ws::client".
#pragma once

#include "common/async/executor.h"
#include "common/async/stop_token.h"
#include "edge-core/ws/link_state.h"
#include "edge-core/ws/ws_client.h"
#include "edge-core/ws/ws_router.h"
#include "edge-core/ws/ws_timings.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarn::edge {

// What the link asks of the agent subsystems when the link goes. Empty members do nothing.
struct WsLinkHooks {
    // Lets every agent permission request that waits for the cloud's answer fall back to the local
    // policy.
    std::function<void()> clear_pending_permissions;
    // Stops every running agent; the socket loop waits for it to finish.
    std::function<boost::asio::awaitable<void>()> stop_all_agents;
};

// Everything the link runs on besides LinkState. Start-up creates one and shares it.
struct WsLinkServices {
    // Runs the socket loops and the handlers' tasks.
    common::async::Executor executor;
    std::shared_ptr<WsClient const> client;
    std::shared_ptr<WsHandlerTable const> handlers;
    WsTimings timings {};
    OutboxLimits outbox_limits {};
    WsLinkHooks hooks {};
};

// Why an open connection ended.
enum class CloseReason {
    // The stream ended or failed, the heartbeat timed out, the writer finished, or a close frame
    // came with a code other than 1008 and 4404 or with none.
    Ended,
    // The loop was stopped or superseded.
    Stopped,
    // Close code 1008.
    Policy,
    // Close code 4404: the feature is off for this principal.
    NotProvisioned,
};

// What a socket loop remembers across its connections that run_connection reads and may change.
struct WsLoopStatus {
    std::optional<WsStatus> last_status {};
    // Set by a 4404 close: "connecting", "open" after a handshake and "closed" after a failed
    // attempt are not reported while it is set.
    bool unavailable = false;
};

// The open-connection phase of a socket loop; `status` belongs to the awaiting loop.
boost::asio::awaitable<CloseReason> run_connection(std::shared_ptr<WsConnection> connection,
    std::shared_ptr<LinkState> state, std::shared_ptr<WsLinkServices const> services, WsHandlerContext context,
    std::string endpoint, common::async::StopToken stop, std::uint64_t generation, WsLoopStatus& status);

boost::asio::awaitable<void> ws_socket_loop(std::shared_ptr<LinkState> state,
    std::shared_ptr<WsLinkServices const> services, WsHandlerContext context, std::string endpoint, std::string token,
    common::async::StopSource stop_signal, std::uint64_t generation);

// Supersedes the current loop (its stop signal notified, its outbox dropped, the generation raised),
// installs context.host, and starts a new socket loop as a detached task.
void ws_link_connect(std::shared_ptr<LinkState> const& state, std::shared_ptr<WsLinkServices const> const& services,
    WsHandlerContext context, std::string url, std::string token);

// Stops the current loop and takes the host out; then clears the pending permission requests and
// reports "closed" to the host taken out, if there was one.
void ws_link_disconnect(LinkState& state, WsLinkHooks const& hooks);

}
