// The production client side of an agent's connection: "session/update" goes to the event sink of
// the session's active turn, "session/request_permission" to the permission receiver when one is
// installed, every other agent request answers "Method not found".
//
// The handler is made before the agent it serves (the connection is opened with it) and bound to
// the agent afterwards (bind); it holds the agent weakly, so the agent's connection does not keep
// its own agent alive. Notifications for a session without an active turn are dropped.
//
// Threads: handle_notification runs on the connection task and never blocks (the sink must not);
// a permission request is awaited on the runtime (awaited_answer: it waits on a person), any other
// request is answered on the blocking pool. bind() before the first frame can arrive.
#pragma once

#include "edge-core/acp/proto/acp_connection.h"

#include <functional>
#include <memory>
#include <mutex>

namespace zarn::edge::acp {

class AcpAgent;

// Answers one "session/request_permission" of the agent; awaited on the runtime.
using PermissionReceiver
    = std::function<AcpClientHandler::AwaitedAnswer(std::shared_ptr<AcpAgent> agent, common::json::Value params)>;

class AgentClientHandler final : public AcpClientHandler {
public:
    explicit AgentClientHandler(PermissionReceiver permissions = {});

    void bind(std::weak_ptr<AcpAgent> agent);

    std::expected<common::json::Value, AcpRpcError> handle_request(
        std::string const& method, common::json::Value params) override;
    void handle_notification(std::string const& method, common::json::Value params) override;
    std::optional<AwaitedAnswer> awaited_answer(std::string const& method, std::string const& params_text,
        common::async::Executor const& blocking_executor) override;
    bool log_ignored_lines() const override { return true; }

private:
    std::shared_ptr<AcpAgent> agent() const;

    PermissionReceiver permissions_;
    // Guards agent_.
    mutable std::mutex mutex_;
    std::weak_ptr<AcpAgent> agent_;
};

}
