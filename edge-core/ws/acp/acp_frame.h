// What every handler of the cloud's agent messages ("acp_*") shares: reading the identifying
// members, the error reply with its "error_code" rule, the reply header, and the road by which the
// messages of a turn request reach whichever connection is current (TurnFrameRoad).
//
// Error replies: {"action", "request_id", "error", "error_code"?}. The code is the caller's word
// when it names one; otherwise the text's leading word when the text begins with "acp_" (colon at
// index 4 or later) or "auth_profile_" (colon at index 13 or later), only the first colon counting.
//
// acp_request_ids texts: "no agent id in the request" (acp_agent_missing), "no conversation id in
// the request" (acp_conversation_missing); a message without a text "request_id" is not answered.
//
// Threads: pure functions and pushes that never wait; TurnFrameRoad may be used from several
// threads at once (its delivery flag is atomic).
#pragma once

#include "common/json/json_value.h"
#include "common/logging/logger.h"
#include "edge-core/ws/link_state.h"
#include "edge-core/ws/outbox.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

// The log of a turn request's road and steering (zarn_edge_core::ws::acp::turn).
common::logging::Logger& acp_turn_log();

// The member as an owned text when `message` is an object and the member is a JSON string.
std::optional<std::string> json_string_field(common::json::Value const& message, std::string_view key);

// A JSON integer that is not negative (1.0 is not one).
std::optional<std::uint64_t> json_unsigned_field(common::json::Value const& message, std::string_view key);

// The code word the error reply derives from `error` when the caller names none.
std::optional<std::string> derived_error_code(std::string_view error);

common::json::Value error_reply_json(std::string_view action, std::string_view request_id, std::string_view error,
    std::optional<std::string_view> code = std::nullopt);

void send_reply(Outbox const& outbox, common::json::Value const& reply);
void send_error_reply(Outbox const& outbox, std::string_view action, std::string_view request_id,
    std::string_view error, std::optional<std::string_view> code = std::nullopt);

struct AcpRequestIds {
    std::string request_id;
    std::string agent;
    std::string conversation;
};

// Reads "request_id", "agent" and "conversation_id"; answers the first one missing (nothing for
// the request id) and returns none then.
std::optional<AcpRequestIds> acp_request_ids(
    Outbox const& outbox, std::string_view action, common::json::Value const& message);

// {"action", "request_id", "agent", "conversation_id"}.
common::json::Value acp_reply_header(
    std::string_view action, std::string_view request_id, std::string_view agent, std::string_view conversation);

// The road of one turn request's messages: each goes to the connection that is open when it is
// sent. The first message lost while no connection takes it logs "acp: frames of turn '{}' are
// being dropped — no socket is open" (warning), the next one queued after that "acp: turn '{}' is
// being heard again" (information); each change of the flag logs once.
class TurnFrameRoad {
public:
    TurnFrameRoad(std::shared_ptr<LinkState> link, std::string request_id);

    bool send_value(common::json::Value const& value);
    // `text` is the value's compact JSON, already written.
    bool send_text(std::string text);

    std::string const& request_id() const { return request_id_; }

private:
    bool note(bool is_queued);

    std::shared_ptr<LinkState> link_;
    std::string request_id_;
    std::atomic<bool> is_dropping_ { false };
};

}
