// The secret tools of the edge tool server (secrets_list, secret_http_request, secret_browser) as
// the catalogue and the executor see them. The catalogue lists them while at least one alias is
// active. Without the vault (EdgeToolServices::secret_access unset) no alias is ever active and a
// call by name fails with "{tool} is not available in this build yet". secret_browser runs the
// protected browser (protected_browser_executor.h) when the program has one.
//
// secrets_list: one text item, the compact JSON {"aliases": [entry...], "usage": text}, an entry
// per active alias in catalog order: {"usages", "needs_configuration" (no grant at all), "alias",
// "fields", "url", "label"} (url and label null when absent). Where a secret lives (provider,
// locator, account) is never listed. It cannot fail.
//
// secret_http_request, one call:
//   1. the arguments read as a request ("invalid authenticated HTTP request", nothing audited);
//   2. the policy run once on a copy of the catalog only to name the audit's origin, and the audit
//      record armed with "cancelled" (audit.h);
//   3. a permit taken without waiting, then one time limit over the rest (run_authenticated_http);
//   4. the policy on a fresh copy (its refusal is the text), the destination resolved, judged and
//      the client built (secret_http_executor.h), before any secret is read;
//   5. the grant's fields read from their provider in order (select_secret_field);
//   6. the alias in the catalog compared with the one the policy allowed, member by member:
//      "secret policy changed before the request was sent" when it is gone or differs;
//   7. the credential made and the request sent; the body counted and dropped.
// The audit then says "success", "unsuccessful_status" (a status outside 200 to 299) or
// "denied_or_failed"; a call abandoned on the way leaves "cancelled". The result's text item is
// {"status":N,"success":bool} with "isError" the opposite of success; every failure is its text.
// The catalog is locked only for a copy or the comparison, never across a provider or the network.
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
boost::asio::awaitable<bool> has_active_secret_aliases(std::shared_ptr<EdgeToolServices> services);

inline constexpr std::string_view secret_policy_changed = "secret policy changed before the request was sent";
inline constexpr std::string_view secrets_list_usage = "Use secret://<alias>/<field> only with its configured "
                                                       "executor, destination and operation. secret_http_request "
                                                       "returns numeric HTTP status only.";

// One call of a secret tool: its tool result, or the failure text that becomes the error result.
boost::asio::awaitable<std::expected<common::json::Value, std::string>> run_secret_tool(
    std::shared_ptr<EdgeToolServices> services, WsHandlerContext context, std::string name,
    common::json::Value arguments);

}
