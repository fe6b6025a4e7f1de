// The cloud's management of the host's agent instances: "acp_uninstall", "acp_enable", "acp_edit"
// and "acp_update". Each handler checks its message, makes one call of the host's operation on the
// blocking pool and answers once; the running agents are the host's business.
//
// Replies: {"action","request_id","agent"} then "removed" (uninstall), "enabled" (enable), "cwd",
// "parallelism", "auth_profile_id", "permission" (edit, from the instance the host returns),
// "outcome" ("updated" or "current"), "version", "previous"? (update).
//
// Texts: "no agent id in the request" (acp_agent_missing), "enabled must be true or false"
// (acp_enabled_missing), "cwd must be a path" and check_agent_cwd's texts (acp_cwd_invalid),
// parse_parallelism's texts (acp_parallelism_invalid), "invalid auth_profile_id"
// (auth_profile_invalid), "permission must be deny, ask, allow or null (deny)"
// (acp_permission_invalid), "nothing to change: name cwd, parallelism, permission or
// auth_profile_id" (acp_edit_empty), "{action} task failed: {}", "the host's update answer has no
// version", the host's texts. A message without a text "request_id" is not answered.
//
// The edit travels to the host as an object of the changed members: a value sets, null clears, an
// absent member keeps.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/acp/acp_service.h"
#include "edge-core/ws/outbox.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zarn::edge::acp {

// The "acp_edit" change set read from the message, or the error reply's text and code.
struct EditError {
    std::string text;
    std::string code;

    friend bool operator==(EditError const&, EditError const&) = default;
};
std::expected<common::json::Value, EditError> read_agent_edit(common::json::Value const& message);

boost::asio::awaitable<void> handle_acp_uninstall(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_enable(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_edit(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_update(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);

}
