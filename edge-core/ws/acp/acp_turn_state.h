// "acp_turn_state" and "acp_turn_ack": the cloud's view of its retained turns, answered from the
// turn journal alone (so also on a host that runs no agents).
//
// "acp_turn_state" {"request_id","agent","conversation_id","turn_id"?,"claim"?,"result_protocol"?,
// "replay_protocol"?,"after_sequence"?,"result_id"?,"generation"?}: with "replay_protocol" 1 the
// named turn's status with a page of its retained frames after the cursor ("replay"); otherwise the
// status of the named turn, or of the conversation's newest turn ({"state":"idle",...} when there
// is none or the newest was claimed). "claim": true (without "result_protocol" 1) marks an ended
// turn claimed. Texts: "acp_replay_invalid: turn_id required", "acp_replay_invalid: after_sequence
// required", "acp_replay_invalid: result_id and generation required together", replay_turn_events'
// texts, "acp_result_unavailable: unknown turn or retention window elapsed", the journal's texts.
//
// "acp_turn_ack" {"request_id","agent","conversation_id","turn_id","result_id","generation"}:
// releases the ended result ("acknowledged") and answers its status. Texts:
// "acp_turn_identity_invalid: ACK needs turn_id|result_id|generation", "acp_result_unavailable: ACK
// identity is not retained", "acp_result_identity_mismatch: ACK belongs to another result",
// "acp_result_not_finished: cannot acknowledge a running turn", "acp_result_expired: cannot
// acknowledge an expired result", the journal's texts.
//
// Threads: tasks of their own; every journal step runs on the blocking pool.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/acp/acp_service.h"
#include "edge-core/ws/outbox.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zarn::edge::acp {

struct TurnStateQuery {
    std::string agent;
    std::string conversation;
    std::optional<std::string> turn {};
    bool is_claim = false;
};

// The status form's body, under one journal mutation.
std::expected<common::json::Value, std::string> query_turn_state(TurnJournal& journal, TurnStateQuery const& query);

struct TurnAckRequest {
    std::string agent;
    std::string conversation;
    std::string turn;
    std::string result_id;
    std::uint64_t generation = 0;
};

std::expected<common::json::Value, std::string> acknowledge_turn(TurnJournal& journal, TurnAckRequest const& request);

boost::asio::awaitable<void> handle_acp_turn_state(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);
boost::asio::awaitable<void> handle_acp_turn_ack(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, common::json::Value message);

}
