// The secret_browser tool: one login into a locally configured web form, or one action, status or
// close on the session that a login left (protected_browser_session.h), without any secret value
// passing through the cloud, MCP messages or tool results.
//
// Arguments: {"reference": "secret://alias/field", "operation": OP, "action": name or null}, no
// other member; OP is "login", "action", "status" or "close", as that string or as an object
// whose single member is that name with the value null. A missing operation is a login (the
// tool's schema says so). Anything else: "invalid protected browser request".
//
// Around the operation: an audit record ("browser_login", …; the origin of the grant when the
// reference is authorised), the one-at-a-time lock ("another protected browser operation is
// active"), the reference's syntax, an action name only with operation action ("only a browser
// action accepts an action name"), and the operation limit ("protected browser request timed out";
// the login's wait for the gate lies inside it, so that text is what a long wait gives).
//
// Login: the reference's grant; no installed session; the grant's server running as the driver;
// the output gate exclusively (within gate_wait); a HEAD preflight of page_url over our own HTTPS
// client, pinned to the addresses judged for it; the driver's prepare with the grant and the
// address that answered; the values read and handed over the driver's private channel only after
// the catalog entry is checked once more; the driver's submit. From the moment the preflight has
// answered, every failure closes the session. Results: {"submitted": true, "status": n},
// {"performed": true}, {"active": true, "submitted": true}, {"closed": true}.
//
// Threads: any task on the runtime.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/protected_browser_session.h"
#include "edge-core/ws/ws_router.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge {

inline constexpr std::string_view invalid_browser_request = "invalid protected browser request";
inline constexpr std::string_view browser_operation_busy = "another protected browser operation is active";
inline constexpr std::string_view action_name_without_action = "only a browser action accepts an action name";
inline constexpr std::string_view browser_request_timed_out = "protected browser request timed out";

enum class BrowserOperation { Login, Action, Status, Close };

struct BrowserRequest {
    std::string reference;
    BrowserOperation operation = BrowserOperation::Login;
    std::optional<std::string> action;
};

std::expected<BrowserRequest, std::string> read_browser_request(common::json::Value const& arguments);

// The grant as the driver's prepare arguments (without "address").
common::json::Value browser_grant_json(secrets::BrowserGrant const& grant);

// One operation; the caller holds the operation lock and checked the reference and the action name.
boost::asio::awaitable<std::expected<common::json::Value, std::string>> run_protected_browser(
    std::shared_ptr<ProtectedBrowser> browser, BrowserRequest request, WsHandlerContext context);

// The whole tool call: its MCP tool result, or the failure text.
boost::asio::awaitable<std::expected<common::json::Value, std::string>> run_secret_browser(
    std::shared_ptr<ProtectedBrowser> browser, WsHandlerContext context, common::json::Value arguments);

}
