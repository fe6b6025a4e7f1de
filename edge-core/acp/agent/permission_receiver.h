// What the agent's "session/request_permission" meets: the question goes to the turn's event sink
// with a fresh random id, waits in the PermissionRegistry for the cloud's answer at most the
// announced time, and is answered to the agent. While a request waits, the turn's idle deadline is
// paused.
//
// Cancel and stop are final: a request of a turn that is cancelled, runs into a deadline, ends or
// whose agent is stopping, and one whose answer channel closed because the link to the cloud ended,
// is answered with the outcome "cancelled". A request that arrives outside a running turn or after
// its turn began stopping is answered so at once and never reaches the cloud. Only an option id the
// request offered counts as an answer (any other answer is "cancelled" too). The agent's local
// policy decides only when the request's own wait runs out: deny picks a reject-kind option (the
// outcome "cancelled" when none is offered), allow an allow-once option, and "ask" counts as deny
// since nobody is left to ask.
//
// Decisions and reasons of the PermissionOutcomeEvent: the chosen option id, or "cancelled"; the
// reason "answered", "turn stopped", "no answer", "answer not offered", or "timed out (local policy
// {deny|allow|ask})".
//
// Threads: a task on the runtime (the connection awaits it for the request); the wait for the answer
// is raced against the turn's stop and the request's own deadline there, and holds no thread.
#pragma once

#include "common/async/receive_error.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/agent_client_handler.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace zarn::edge::acp {

class PermissionRegistry;

boost::asio::awaitable<std::expected<common::json::Value, AcpRpcError>> receive_permission_request(
    std::shared_ptr<AcpAgent> agent, common::json::Value params);

struct PermissionDecision {
    // None answers the outcome "cancelled".
    std::optional<std::string> option_id;
    std::string reason;
};

// How a request whose wait ended is answered: `answered` is what its wait received, `is_stopping`
// whether its turn or agent is stopping by then.
PermissionDecision permission_decision(std::expected<std::string, common::async::ReceiveError> const& answered,
    bool is_stopping, AgentPermissionPolicy policy, common::json::Value const& options);

// The option the policy picks among those offered; none gives the outcome "cancelled".
std::optional<std::string> policy_option(AgentPermissionPolicy policy, common::json::Value const& options);

}
