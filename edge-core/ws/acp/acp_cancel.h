// The two cloud messages that steer a running turn, neither of them answered:
//
// "acp_cancel" {"agent", "conversation_id"}: every running turn of the conversation is stopped
// (once: a stopped or finished turn is left as it is), its agent told with "session/cancel" when the
// prompt went out, and its waiting permission requests withdrawn. A failure is one debug record
// "acp: cancel for '{}' failed: {}" (an agent that does not run, a refused "session/cancel").
//
// "acp_permission_response" {"request_id", "option_id"}: the waiting permission request of that id
// is taken out of the registry and handed the option, unless its turn was stopped. Debug records:
// "acp: a permission response arrived without a request id or an option id", "acp: permission
// answer for '{}' arrived with nobody waiting".
//
// Threads: the cancel is a task of its own; the permission response runs in place on the
// connection's task and never waits (the registry's lock for one removal, a send that never blocks).
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/acp/acp_service.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zarn::edge::acp {

boost::asio::awaitable<void> handle_acp_cancel(std::shared_ptr<AcpService const> service, common::json::Value message);

void handle_acp_permission_response(AcpService const& service, common::json::Value const& message);

}
