// Calls: one request of the system to the agent on an AcpConnection together with the wait for its
// response. Ids count from 1 per connection and are used up by every attempt, a refused one too.
//
//     auto reply = co_await acp_call(connection, "session/new", std::move(params));
//     if (!reply)
//         co_return std::unexpected(reply.error());   // the agent's error text or the close reason
//
// Texts: "ACP request capacity exceeded" (64 calls already wait), the close reason of the
// connection (Part of acp_connection.h), the agent's error text (acp_agent_error_text), and
// "the ACP agent process ended" when the reply slot vanished without an outcome. A caller that
// gives up (its deadline, its task cancelled) drops the AcpPendingCall: its id is forgotten and a
// late response is dropped; nothing is sent to the agent.
//
// Threads: any number of tasks may send and wait on one connection at once. acp_call and
// acp_await_response are coroutines; the connection passed to acp_call must outlive the awaiting.
#pragma once

#include "common/async/one_shot.h"
#include "edge-core/acp/proto/acp_connection.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

class AcpPendingCall {
public:
    AcpPendingCall(AcpPendingCall&& other) noexcept = default;
    // Abandons the call held before.
    AcpPendingCall& operator=(AcpPendingCall&& other) noexcept;
    // Forgets the id when the call is abandoned.
    ~AcpPendingCall();

    std::string const& method() const { return method_; }
    std::uint64_t id() const { return id_; }

private:
    friend std::expected<AcpPendingCall, std::string> acp_send_request(
        AcpConnection& connection, std::string_view method, common::json::Value params);
    friend boost::asio::awaitable<AcpReply> acp_await_response(AcpPendingCall call);

    AcpPendingCall(std::string method, std::shared_ptr<AcpConnectionShared> shared, std::uint64_t id,
        common::async::OneShotReceiver<AcpReply> reply);

    void forget();

    std::string method_;
    std::shared_ptr<AcpConnectionShared> shared_;
    std::uint64_t id_ = 0;
    common::async::OneShotReceiver<AcpReply> reply_;
};

// Registers the call and queues its request frame; does not wait for the agent.
std::expected<AcpPendingCall, std::string> acp_send_request(
    AcpConnection& connection, std::string_view method, common::json::Value params);

// Waits for the outcome of a sent call.
boost::asio::awaitable<AcpReply> acp_await_response(AcpPendingCall call);

// acp_send_request, then acp_await_response.
boost::asio::awaitable<AcpReply> acp_call(AcpConnection& connection, std::string method, common::json::Value params);

// "decode {method} response: {message}": how a caller reports a result that does not decode.
std::string acp_decode_failure_text(std::string_view method, std::string_view message);

}
