// The cloud's "acp_profile" {"request_id", "request": {"operation", ...}}: one operation on the
// agents' authentication profiles, carried out by the host on the blocking pool.
//
// Operations and their members (all required except "region"; null "region" counts as absent;
// the operations that carry members refuse any other member): "list"; "add" {"id", "name",
// "provider": "claude"|"codex"|"kimi", "region"?}; "rename" {"id", "name"}; "remove", "check",
// "login_instructions" {"id"}. The host is handed the request as read: {"operation", members in
// this order}.
//
// The host answers an object of one member, "profiles", "profile", "removed", "status" or
// "instructions"; the reply is that member, then "action" ("acp_profile") and "request_id".
// Texts: "invalid profile request" (auth_profile_invalid), "profile operation failed" (the host's
// task failed or its answer is none of the five), the host's texts. A message without a text
// "request_id" is not answered.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/acp/acp_service.h"
#include "edge-core/ws/outbox.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace zarn::edge::acp {

// The request as the host gets it; none when it is not a valid request.
std::optional<common::json::Value> read_profile_request(common::json::Value const& request);

boost::asio::awaitable<void> handle_acp_profile(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);

}
