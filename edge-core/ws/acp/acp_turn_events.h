// A turn request's messages to the cloud: the event sink of a running turn (its session updates
// and permission outcomes become sequenced "acp_result" frames, recorded in the journal for replay;
// its permission questions become "acp_permission_request" messages) and the final "acp_result"
// in its three forms.
//
//   {"action":"acp_result","request_id","session_update"|"permission_request", "sequence",
//    "replay_protocol":1,"result_id","generation","turn_id", session usage members?}
//   {"action":"acp_permission_request","request_id": permission id,"agent","conversation_id",
//    "turn_request_id","tool_call","options","timeout_ms"}
//
// Final forms: in flight (the status, then "action" and "request_id"), failure (the error reply,
// "text_truncated"?, the copied status members) and success ("action", "request_id",
// "stop_reason", "done", "session_id"?, session usage members?, "usage"?, "text_truncated"?, the
// copied status members).
//
// Threads: the sink runs on the agent connection's task and never waits: the journal's lock for one
// frame, the running text's lock for one chunk (never together), pushes that do not wait.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/session_record.h"
#include "edge-core/acp/agent/turn_records.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/ws/acp/acp_frame.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::edge::acp {

// What a turn request's handler shares with its sink.
struct TurnRequestState {
    TurnRequestState(std::shared_ptr<LinkState> link, std::string request_id_, std::string agent_,
        std::string conversation_, std::shared_ptr<TurnJournal> journal_);

    std::string request_id;
    std::string agent;
    std::string conversation;
    std::shared_ptr<TurnJournal> journal;
    TurnFrameRoad road;
    std::atomic<std::uint64_t> tool_calls { 0 };

    // Guards text and is_text_truncated.
    std::mutex text_mutex;
    std::string text;
    bool is_text_truncated = false;
};

// Handles one event of the turn.
void forward_turn_event(TurnRequestState& state, TurnEvent const& event);
TurnEventSink make_turn_event_sink(std::shared_ptr<TurnRequestState> state);

// Copies the result members of a "finished" status into `reply`.
void serialize_turn_result(common::json::Value& reply, std::optional<common::json::Value> const& status);

enum class FinalReplyKind {
    InFlight,
    Error,
    Ok,
};

struct FinalTurnReply {
    common::json::Value reply;
    FinalReplyKind kind = FinalReplyKind::Ok;
};

FinalTurnReply final_turn_reply(std::string const& request_id, TurnOutput const& output, bool is_text_truncated);

}
