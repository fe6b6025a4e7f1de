// The secret tools of the edge tool server (secrets_list, secret_http_request, secret_browser) as
// the catalogue and the executor see them. They need the secret vault, which this build does not
// have yet: no alias is ever active, so the catalogue does not list them, and a call by name fails
// with "{tool} is not available in this build yet". The vault replaces these two functions.
//
// Threads: any task.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/edge_tool_services.h"
#include "edge-core/ws/ws_router.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace zarn::edge {

inline constexpr std::array<std::string_view, 3> secret_tool_names {
    "secrets_list",
    "secret_http_request",
    "secret_browser",
};

bool is_secret_tool(std::string_view name);

// Whether at least one secret alias is active (with or without grants).
bool has_active_secret_aliases(EdgeToolServices const& services);

// One call of a secret tool: its tool result, or the failure text that becomes the error result.
boost::asio::awaitable<std::expected<common::json::Value, std::string>> run_secret_tool(
    std::shared_ptr<EdgeToolServices> services, WsHandlerContext context, std::string name,
    common::json::Value arguments);

}
