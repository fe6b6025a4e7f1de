// The cloud's session and configuration messages: "acp_session_open" (reply "acp_session"),
// "acp_session_close" ("acp_session_closed"), "acp_config_get" and "acp_config_set" ("acp_config"),
// "acp_config_options" ("acp_config_options").
//
// A session reply is the header {"action","request_id","agent","conversation_id"}, then the five
// protocol numbers ("result_protocol", "usage_protocol", "admission_protocol",
// "attachment_protocol", "replay_protocol", all 1), "session_id", "config_options"? and "modes"?.
// "acp_session_closed" carries "closed"; "acp_config_options" is {"action","request_id","agent",
// "config_options"?,"modes"?,"probed"}.
//
// Texts (acp_config_invalid): "cwd must be a path", "additional_directories must be an array of
// paths", "additional_directories must be paths", "mcp_servers must be an array", "instructions
// must be text", "purpose must be text", "neither config_id nor mode_id in the request", "no usable
// value for config option '{}'". Others: "acp_conversation_invalid: reserved conversation id" (an
// open of a key the service makes itself), "ACP management call capacity exceeded", "no session is
// open for this conversation" (acp_session_missing), "acp_session_closed: conversation closed
// during configuration", the agent sessions' texts.
//
// Threads: tasks of their own; a dossier write runs on the blocking pool.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/session_settings.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/ws/acp/acp_service.h"
#include "edge-core/ws/outbox.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zarn::edge::acp {

// The open parameters of "acp_session_open"; the first refusal's text.
std::expected<SessionOpenParams, std::string> read_session_open_params(common::json::Value const& message);

// The change "acp_config_set" asks for; the refusal's text.
std::expected<SettingChange, std::string> read_setting_change(common::json::Value const& message);

boost::asio::awaitable<void> handle_acp_session_open(
    std::shared_ptr<AcpService const> service, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_session_close(
    std::shared_ptr<AcpService const> service, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_config_get(
    std::shared_ptr<AcpService const> service, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_config_set(
    std::shared_ptr<AcpService const> service, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_config_options(
    std::shared_ptr<AcpService const> service, Outbox outbox, common::json::Value message);

}
