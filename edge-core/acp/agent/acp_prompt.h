// The prompt layer of an agent connection: "session/prompt" sent once per turn, after the turn is
// tied to the session that receives it and marked dispatched in the turn journal; the
// "session/cancel" notification; the params record "session/cancel" and "session/close" share.
//
// acp_send_prompt failures, in the order they can occur (none sends anything): the turn already
// cancelled (not sent), "ACP session is not tracked", "ACP session identity is missing",
// "acp_usage_invalid: invalid session metadata", the journal's failure text, "acp_journal_failed:
// {}; restart the node after restoring storage", "acp_journal_failed: turn disappeared before
// dispatch", the connection's close reason (or "the ACP agent process ended"), "ACP request capacity
// exceeded", the queueing failure. The journal's dispatch mark stays when a later step fails. A
// session without a record is not tracked: the prompt leaves the agent's records as they were.
//
// Threads: acp_send_prompt runs on the turn's task and blocks for the journal's fsync (call it on
// the blocking pool); a request_turn_cancel meanwhile waits for the dispatch-slot lock, so it either
// finds the turn not yet sent (and the prompt is not sent) or finds the session id and cancels it.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/session_record.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_content_block.h"
#include "edge-core/acp/proto/acp_mcp_server.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::common {
class Clock;
}

namespace zarn::edge::acp {

class AcpAgent;
class AcpConnection;

struct PromptParams {
    std::shared_ptr<std::string const> session_id;
    std::vector<ContentBlock> prompt {};
    std::optional<common::json::Value> meta {};
};

struct SessionRefParams {
    std::shared_ptr<std::string const> session_id;
    std::optional<common::json::Value> meta {};
};

// The params of "session/new" and "session/load" as far as this layer sets them; the agent sessions
// complete, build and write them.
struct NewSessionParams {
    std::filesystem::path cwd {};
    std::vector<McpServer> mcp_servers {};
    std::vector<std::filesystem::path> additional_directories {};
};

struct LoadSessionParams {
    std::shared_ptr<std::string const> session_id {};
    std::filesystem::path cwd {};
    std::vector<McpServer> mcp_servers {};
    std::vector<std::filesystem::path> additional_directories {};
};

// Each replaces one list, releases the list it replaced and hands the record back.
NewSessionParams new_session_params_set_mcp_servers(NewSessionParams params, std::vector<McpServer> servers);
NewSessionParams new_session_params_set_additional_directories(
    NewSessionParams params, std::vector<std::filesystem::path> directories);
LoadSessionParams load_session_params_set_mcp_servers(LoadSessionParams params, std::vector<McpServer> servers);
LoadSessionParams load_session_params_set_additional_directories(
    LoadSessionParams params, std::vector<std::filesystem::path> directories);

// {"sessionId","prompt","_meta"?} and {"sessionId","_meta"?}.
common::json::Value prompt_params_to_json(PromptParams const& params);
common::json::Value session_ref_params_to_json(SessionRefParams const& params);
void acp_session_id_field_to_json(common::json::Value& object, std::string const& session_id);

// Releases the session's active turn when dropped (clear_session_active_turn).
class ActiveTurnGuard {
public:
    ActiveTurnGuard(std::shared_ptr<AcpAgent> agent, std::string session_id, std::shared_ptr<TurnHandle> handle);
    ActiveTurnGuard(ActiveTurnGuard&& other) noexcept = default;
    ActiveTurnGuard& operator=(ActiveTurnGuard&&) = delete;
    ~ActiveTurnGuard();

private:
    std::shared_ptr<AcpAgent> agent_;
    std::string session_id_;
    std::shared_ptr<TurnHandle> handle_;
};

struct PromptDispatch {
    AcpPendingCall call;
    ActiveTurnGuard active_turn;
    std::int64_t dispatch_time_ms = 0;
};

struct PromptNotSent { };

using PromptSendOutcome = std::variant<PromptDispatch, PromptNotSent>;

std::expected<PromptSendOutcome, std::string> acp_send_prompt(TurnHandle& turn, std::shared_ptr<AcpAgent> const& agent,
    std::string const& session_id, std::shared_ptr<TurnUpdateRelay> relay, std::shared_ptr<TurnHandle> active_handle,
    std::string const& result_id, PromptParams const& params, common::Clock const& clock);

std::expected<void, std::string> acp_send_cancel(AcpConnection& connection, SessionRefParams const& params);

}
