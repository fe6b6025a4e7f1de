/*
 * Routes what the agent sends to its client: session updates go to the relay of the session's
 * active turn, and permission requests to the installed receiver. Both paths first turn the weak
 * reference set by bind into an owning one and give up if that fails. The handler's mutex guards
 * only that reference; the session records are read under the agent's own lock.
 */
#include "edge-core/acp/agent/agent_client_handler.h"

#include "common/async/spawn_blocking.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/turn_records.h"
#include "edge-core/acp/proto/acp_methods.h"

namespace zarn::edge::acp {

using common::json::Value;

AgentClientHandler::AgentClientHandler(PermissionReceiver permissions)
    : permissions_(std::move(permissions))
{
}

void AgentClientHandler::bind(std::weak_ptr<AcpAgent> agent)
{
    std::lock_guard lock(mutex_);
    agent_ = std::move(agent);
}

// Null before bind and after the agent is destroyed, so callers must check the result.
std::shared_ptr<AcpAgent> AgentClientHandler::agent() const
{
    std::lock_guard lock(mutex_);
    return agent_.lock();
}

namespace {

// The parameters are taken by value because the coroutine can outlive the call that created it;
// references to the caller's text or agent could dangle across an await.
AcpClientHandler::AwaitedAnswer answer_permission(PermissionReceiver permissions, std::shared_ptr<AcpAgent> agent,
    std::string params_text, common::async::Executor blocking_executor)
{
    // Building the JSON value from the text is done on the blocking executor, so that a large
    // request does not hold up the runtime.
    auto build = [params_text = std::move(params_text)] { return ValueText::accepted(params_text).build(); };
    auto params = co_await common::async::spawn_blocking(std::move(blocking_executor), std::move(build));
    // Text that cannot be built into a value is answered with an error, and the receiver is not
    // called.
    if (!params)
        co_return std::unexpected(acp_rpc_error_with_reason(params.error().to_string()));
    co_return co_await permissions(std::move(agent), std::move(*params));
}

}

std::expected<Value, AcpRpcError> AgentClientHandler::handle_request(std::string const& method, Value params)
{
    // Permission requests never come here (awaited_answer), nor does any other method of a handler
    // without a permission receiver.
    (void)method;
    (void)params;
    return std::unexpected(acp_rpc_error_new(AcpErrorKind::MethodNotFound));
}

std::optional<AcpClientHandler::AwaitedAnswer> AgentClientHandler::awaited_answer(
    std::string const& method, std::string const& params_text, common::async::Executor const& blocking_executor)
{
    if (method != method::session_request_permission || !permissions_)
        return std::nullopt;
    // The owning pointer passes into the answer, so the agent stays alive while the permission is
    // pending.
    auto bound = agent();
    if (!bound)
        return std::nullopt;
    return answer_permission(permissions_, std::move(bound), params_text, blocking_executor);
}

void AgentClientHandler::handle_notification(std::string const& method, Value params)
{
    if (method != method::session_update || !params.is_object())
        return;
    auto session_id = params.find("sessionId");
    if (session_id == params.end() || !session_id->is_string())
        return;
    auto bound = agent();
    if (!bound)
        return;
    std::shared_ptr<TurnUpdateRelay> relay;
    {
        std::lock_guard lock(bound->lock);
        auto record = bound->session_records.find(session_id->get_ref<std::string const&>());
        if (record == bound->session_records.end() || !record->second.active_turn)
            return;
        // The relay is copied out as a shared pointer and called after the lock is released, so it
        // does not run under the agent's lock and survives a turn that ends meanwhile.
        relay = record->second.active_turn->relay;
    }
    if (relay)
        relay->relay(params);
}

}
