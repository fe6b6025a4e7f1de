// The cloud's view of the agent catalog: "acp_catalog" lists every catalog row with whether the
// host has it installed, and "acp_install" checks a request, has the catalog pin and build the
// agent's configuration and hands it to the host.
//
// Replies: "acp_catalog" {"action","agents",["request_id"]} (answered with or without a request
// id); "acp_install" {"action","request_id","agent","outcome","starting",["warning"]}.
//
// Texts of "acp_install": "no catalog_id in the request" (acp_catalog_missing); "'{id}' is no
// longer in this node's catalog — {reason}" and "'{id}' is not in this node's catalog ({ids})"
// (acp_catalog_unknown); "invalid instance_id" or valid_profile_id's text (acp_instance_invalid);
// "invalid auth_profile_id" or valid_profile_id's text (auth_profile_invalid); "cwd must be a
// path" and check_agent_cwd's texts (acp_cwd_invalid); parse_parallelism's texts
// (acp_parallelism_invalid); "install task failed: {}"; the host's refusal or the pinning's text.
// A message without a text "request_id" is not answered.
//
// Threads: the handlers are coroutines on the service's executor; the registry fetch and the
// pinning (network requests, then the host's install_agent) run on its transfer pool.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/catalog/acp_registry.h"
#include "edge-core/acp/catalog/catalog_install.h"
#include "edge-core/ws/acp/acp_service.h"
#include "edge-core/ws/outbox.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarn::edge::acp {

struct InstallRequestError {
    std::string text;
    std::string code;

    friend bool operator==(InstallRequestError const&, InstallRequestError const&) = default;
};

// The members of an "acp_install" message after "request_id", checked in order; the first
// failure's text and code. The host and the registry are left for the caller to fill.
std::expected<CatalogInstallRequest, InstallRequestError> read_install_request(common::json::Value const& message);

// Absent or null: none; a string that valid_profile_id accepts; otherwise valid_profile_id's text,
// or "invalid {member}" for another JSON type.
std::expected<std::optional<std::string>, std::string> optional_profile_id_field(
    common::json::Value const& message, std::string_view member);

// One row per catalog row, in catalog order. `registry`: the registry's agents, null when unknown.
common::json::Value build_catalog_rows(
    std::span<std::string const> installed_ids, std::vector<RegistryAgent> const* registry);

// The success reply of an install.
common::json::Value install_reply_json(std::string_view request_id, CatalogInstalled const& installed);

// The registry's agents through the transfer pool; none when the registry is unavailable or the
// task failed.
boost::asio::awaitable<std::optional<std::vector<RegistryAgent>>> fetch_registry_agents(AcpService const& service);

boost::asio::awaitable<void> handle_acp_catalog(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_install(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);

}
