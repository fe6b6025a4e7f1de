#include "edge-core/acp/agent/agent_client_handler.h"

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

std::shared_ptr<AcpAgent> AgentClientHandler::agent() const
{
    std::lock_guard lock(mutex_);
    return agent_.lock();
}

std::expected<Value, AcpRpcError> AgentClientHandler::handle_request(std::string const& method, Value params)
{
    if (method == method::session_request_permission && permissions_) {
        if (auto bound = agent())
            return permissions_(bound, params);
    }
    return std::unexpected(acp_rpc_error_new(AcpErrorKind::MethodNotFound));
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
        relay = record->second.active_turn->relay;
    }
    if (relay)
        relay->relay(params);
}

}
