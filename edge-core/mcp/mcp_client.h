// Our MCP client over one child's standard streams: the service loop (one task per child), the
// peer through which requests are sent, and the handle that stops the loop.
//
//     auto started = start_mcp_client(runtime, std::move(child), closed_cleanly, timings);
//     auto initialized = co_await with_timeout(10s, mcp_initialize(started->peer()));
//     auto tools = co_await list_all_tools(started->peer());
//
// The service loop reads the child's lines (mcp_rpc.h rules), hands each response to its waiting
// request, answers the server's requests and writes our queued lines, one per line, in order.
// Decisions, stated once here:
//   - "ping" from the server is answered {}; every other server request -32601 "Method not found";
//     notifications are read and dropped (there is no list cache to clear: every listing asks);
//   - a request whose caller stops waiting (a time-out) is forgotten: no "notifications/cancelled"
//     is sent, since the protected-browser driver treats that notification as a close;
//   - a line longer than McpTimings::max_line_bytes ends the stream like a read error.
//
// The loop ends when it is cancelled (McpClientService::cancel, or the handle released) or when
// the child's output ends; it then fails every waiting request with "Transport closed" and closes
// the transport: the child's standard input is closed, the child gets close_grace to exit, then
// its whole process group is killed; the child is reaped either way. Only a close that saw the
// child gone sets `closed_cleanly`.
//
// Error texts of requests:
//   "Transport closed"                           the loop ended before the answer came
//   "Transport [stdio] error: Transport is closed"  the request was made after the loop ended
//   "MCP error {code}: {message}"                the server answered with a JSON-RPC error
//   "Unexpected response type"                   an answer that is not what the request expects
//
// Threads: the peer and the service handle may be used from any thread and any task at once.
// Nothing the server sends is logged.
#pragma once

#include "common/async/join_handle.h"
#include "common/async/stop_token.h"
#include "common/json/json_value.h"
#include "common/process/child.h"
#include "edge-core/mcp/mcp_timings.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::async {
class Runtime;
}

namespace zarn::edge::mcp {

inline constexpr std::string_view mcp_transport_closed = "Transport closed";
inline constexpr std::string_view mcp_transport_closed_on_send = "Transport [stdio] error: Transport is closed";
inline constexpr std::string_view mcp_unexpected_response = "Unexpected response type";
inline constexpr std::string_view mcp_protocol_version = "2025-11-25";
inline constexpr std::string_view mcp_client_name = "zarn-edge";

struct McpClientShared;

// A request handle to one child's client. Cheap to copy; all copies reach the same loop.
class McpPeer {
public:
    explicit McpPeer(std::shared_ptr<McpClientShared> shared);

    // Sends one request and waits for its answer ("result" object). Cancelling the waiting task
    // forgets the request.
    boost::asio::awaitable<std::expected<common::json::Value, std::string>> request(
        std::string method, common::json::Value params) const;
    // Queues one notification.
    std::expected<void, std::string> notify(std::string_view method, common::json::Value const& params) const;

    bool is_closed() const;

private:
    std::shared_ptr<McpClientShared> shared_;
};

// The handle of a running service loop. Releasing it cancels the loop (which then closes its
// transport by itself); nobody waits for that.
class McpClientService {
public:
    McpClientService(McpPeer peer, common::async::StopSource cancel, common::async::JoinHandle<void> loop);
    McpClientService(McpClientService&& other) noexcept;
    McpClientService& operator=(McpClientService&&) = delete;
    McpClientService(McpClientService const&) = delete;
    ~McpClientService();

    McpPeer const& peer() const { return peer_; }
    void cancel();
    // The loop task's handle; empty once taken.
    std::optional<common::async::JoinHandle<void>> take_loop();

private:
    McpPeer peer_;
    std::optional<common::async::StopSource> cancel_;
    std::optional<common::async::JoinHandle<void>> loop_;
};

// Takes the child's standard input and output pipes and starts the service loop on the runtime.
// The loop owns the child from here on. `closed_cleanly` is set when the close saw the child gone.
std::expected<McpClientService, std::string> start_mcp_client(common::async::Runtime& runtime,
    common::process::Child child, std::shared_ptr<std::atomic<bool>> closed_cleanly, McpTimings const& timings);

// The "initialize" exchange: protocol version 2025-11-25, empty capabilities, client information
// "zarn-edge" and the build's version; then "notifications/initialized". Gives the server's
// initialize result. A version outside the accepted ones fails with
// "unsupported protocol version '{}'".
boost::asio::awaitable<std::expected<common::json::Value, std::string>> mcp_initialize(McpPeer peer);

// Whether a server's protocol version is one this client speaks.
bool is_accepted_protocol_version(std::string_view version);

}
