/*
 * Reads typed members out of incoming agent messages, then builds and queues the replies. The
 * readers return an empty optional both for a missing member and for one of the wrong type, which
 * leaves the error text to the caller. Plain replies go into the Outbox passed in, while
 * TurnFrameRoad sends through the LinkState it shares. Both of its send methods pass their result
 * through note(), which keeps the delivery flag and logs its changes.
 */
#include "edge-core/ws/acp/acp_frame.h"

#include "common/logging/logging.h"

namespace zarn::edge::acp {

namespace {

using common::json::Value;

}

common::logging::Logger& acp_turn_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::ws::acp::turn");
    return log;
}

std::optional<std::string> json_string_field(Value const& message, std::string_view key)
{
    if (!message.is_object())
        return std::nullopt;
    auto found = message.find(key);
    if (found == message.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::uint64_t> json_unsigned_field(Value const& message, std::string_view key)
{
    if (!message.is_object())
        return std::nullopt;
    auto found = message.find(key);
    if (found == message.end())
        return std::nullopt;
    // An unsigned value is returned first, which keeps numbers above the signed 64-bit range
    // whole. A signed one passes only when it is not negative, since the cast would turn -1 into a
    // huge number.
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> derived_error_code(std::string_view error)
{
    auto const colon = error.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    // Each minimum index is the length of its prefix. "acp_busy: try later" has its first colon at
    // index 8 and gives "acp_busy"; "install acp_busy: no" does not begin with a prefix and gives
    // nothing.
    if ((colon >= 4 && error.starts_with("acp_")) || (colon >= 13 && error.starts_with("auth_profile_")))
        return std::string(error.substr(0, colon));
    return std::nullopt;
}

Value error_reply_json(
    std::string_view action, std::string_view request_id, std::string_view error, std::optional<std::string_view> code)
{
    Value reply = Value::object();
    reply["action"] = action;
    reply["request_id"] = request_id;
    reply["error"] = error;
    // With neither a named nor a derived code the member is left out, not set to null.
    if (code)
        reply["error_code"] = *code;
    else if (auto derived = derived_error_code(error))
        reply["error_code"] = std::move(*derived);
    return reply;
}

void send_reply(Outbox const& outbox, Value const& reply)
{
    outbox_push(outbox, json_to_ws_text(reply));
}

void send_error_reply(Outbox const& outbox, std::string_view action, std::string_view request_id,
    std::string_view error, std::optional<std::string_view> code)
{
    send_reply(outbox, error_reply_json(action, request_id, error, code));
}

// On an empty result the caller just returns: any reply that is due has already been queued, and
// another would answer the same request twice. Only the type of the three members is checked, so
// each returned text may be empty.
std::optional<AcpRequestIds> acp_request_ids(Outbox const& outbox, std::string_view action, Value const& message)
{
    auto request_id = json_string_field(message, "request_id");
    if (!request_id)
        return std::nullopt;
    auto agent = json_string_field(message, "agent");
    if (!agent) {
        send_error_reply(outbox, action, *request_id, "no agent id in the request", "acp_agent_missing");
        return std::nullopt;
    }
    auto conversation = json_string_field(message, "conversation_id");
    if (!conversation) {
        send_error_reply(outbox, action, *request_id, "no conversation id in the request", "acp_conversation_missing");
        return std::nullopt;
    }
    return AcpRequestIds { std::move(*request_id), std::move(*agent), std::move(*conversation) };
}

Value acp_reply_header(
    std::string_view action, std::string_view request_id, std::string_view agent, std::string_view conversation)
{
    Value reply = Value::object();
    reply["action"] = action;
    reply["request_id"] = request_id;
    reply["agent"] = agent;
    reply["conversation_id"] = conversation;
    return reply;
}

TurnFrameRoad::TurnFrameRoad(std::shared_ptr<LinkState> link, std::string request_id)
    : link_(std::move(link))
    , request_id_(std::move(request_id))
{
}

bool TurnFrameRoad::send_value(Value const& value)
{
    // A null link counts as a message that was not queued; the short circuit keeps it from being
    // dereferenced.
    return note(link_ && ws_send_value(*link_, value));
}

bool TurnFrameRoad::send_text(std::string text)
{
    return note(link_ && ws_send_text(*link_, std::move(text)));
}

// exchange() reads the old flag and sets the new one in a single step, so when two threads fail at
// once only one of them sees false and logs. Results of false, false, true, true give a warning at
// the first and an information record at the third.
bool TurnFrameRoad::note(bool is_queued)
{
    if (!is_queued) {
        if (!is_dropping_.exchange(true))
            ZARN_LOG_WARN(
                acp_turn_log(), "acp: frames of turn '{}' are being dropped \u2014 no socket is open", request_id_);
    } else if (is_dropping_.exchange(false)) {
        ZARN_LOG_INFO(acp_turn_log(), "acp: turn '{}' is being heard again", request_id_);
    }
    return is_queued;
}

}
