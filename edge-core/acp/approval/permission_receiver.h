// What the agent's "session/request_permission" meets: the question goes to the turn's event sink
// with a fresh random id, waits in the PermissionRegistry for the cloud's answer at most the
// announced time, and is answered to the agent. Only an option id the request offered counts as an
// answer; a time-out, a closed channel (the link ended, the turn ended) or an option that was not
// offered falls back to the agent's local policy, where "ask" counts as deny since nobody is left to
// ask: deny picks a reject-kind option (the outcome "cancelled" when none is offered), allow an
// allow-once option. While a request waits, the turn's idle deadline is paused.
//
// Decisions and reasons of the PermissionOutcomeEvent: the chosen option id, or "cancelled"; the
// reason "answered", "timed out", "no answer", or "answer not offered", each followed for a
// fallback by " (local policy {deny|allow|ask})".
//
// Threads: runs on the blocking pool (the connection's request handler) and blocks there while the
// request waits.
#pragma once

#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/agent_client_handler.h"

#include <chrono>
#include <memory>

namespace zarn::edge::acp {

class PermissionRegistry;

std::expected<common::json::Value, AcpRpcError> receive_permission_request(
    std::shared_ptr<AcpAgent> const& agent, common::json::Value const& params);

// The option the policy picks among those offered; none gives the outcome "cancelled".
std::optional<std::string> policy_option(AgentPermissionPolicy policy, common::json::Value const& options);

}
