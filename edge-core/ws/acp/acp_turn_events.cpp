/*
 * Translates what a running turn reports into messages for the cloud and shapes its closing
 * answer. Session updates and permission outcomes pass through the journal and leave as the text
 * it hands back, while a permission question goes straight to the road. The sink and the request's
 * handler share one TurnRequestState: the sink counts tool calls and gathers the agent's text
 * there, and final_turn_reply later gets the truncation mark along with the turn's output.
 */
#include "edge-core/ws/acp/acp_turn_events.h"

#include "edge-core/acp/record/turn_outcome.h"
#include "edge-core/acp/record/turn_replay.h"

#include <array>
#include <string_view>
#include <variant>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

// Members a finished status lends to the final reply; "state" itself is not among them. The size
// is written out, so adding a name means raising 22 as well.
constexpr std::array<std::string_view, 22> copied_status_members {
    "session_id",
    "session_epoch",
    "model",
    "adapter_info",
    "usage_protocol",
    "usage_report",
    "agent",
    "conversation_id",
    "turn_id",
    "result_id",
    "generation",
    "result_protocol",
    "replayed",
    "replay_protocol",
    "last_sequence",
    "retention_secs",
    "text",
    "text_truncated",
    "interrupted",
    "continuation",
    "continued_from",
    "tool_checkpoint",
};

Value result_frame(std::string const& request_id)
{
    Value frame = Value::object();
    frame["action"] = "acp_result";
    frame["request_id"] = request_id;
    return frame;
}

// What goes out is the text record_turn_frame returns, not the frame the caller built. Without a
// journal, or when no text comes back, the frame is dropped and the cloud gets nothing.
void record_and_send(TurnRequestState& state, Value frame)
{
    if (!state.journal)
        return;
    auto text = record_turn_frame(*state.journal, state.agent, state.conversation, state.request_id, std::move(frame));
    if (text)
        state.road.send_text(std::move(*text));
}

// The view points into the status's own string, so the status must outlive it. A missing status, a
// non-object or a state that is not text gives none, which compares unequal to any state name.
std::optional<std::string_view> status_state(std::optional<Value> const& status)
{
    if (!status || !status->is_object())
        return std::nullopt;
    auto found = status->find("state");
    if (found == status->end() || !found->is_string())
        return std::nullopt;
    return found->get_ref<std::string const&>();
}

}

// The road is built from the member request_id, as the parameter has been moved from by then; this
// relies on request_id being declared before road.
TurnRequestState::TurnRequestState(std::shared_ptr<LinkState> link, std::string request_id_, std::string agent_,
    std::string conversation_, std::shared_ptr<TurnJournal> journal_)
    : request_id(std::move(request_id_))
    , agent(std::move(agent_))
    , conversation(std::move(conversation_))
    , journal(std::move(journal_))
    , road(std::move(link), request_id)
{
}

void forward_turn_event(TurnRequestState& state, TurnEvent const& event)
{
    if (auto const* update = std::get_if<SessionUpdateEvent>(&event)) {
        if (update->update.is_object()) {
            auto kind = update->update.find("sessionUpdate");
            // Matches the exact kind, so a "tool_call_update" for the same call is not counted
            // again.
            if (kind != update->update.end() && *kind == Value("tool_call"))
                state.tool_calls.fetch_add(1);
        }
        if (auto chunk = agent_message_chunk_text(update->update)) {
            std::lock_guard lock(state.text_mutex);
            push_capped_text(state.text, state.is_text_truncated, *chunk);
        }
        Value frame = result_frame(state.request_id);
        frame["session_update"] = update->update;
        record_and_send(state, std::move(frame));
        return;
    }
    if (auto const* question = std::get_if<PermissionRequestEvent>(&event)) {
        Value message = Value::object();
        message["action"] = "acp_permission_request";
        message["request_id"] = question->request_id;
        message["agent"] = state.agent;
        message["conversation_id"] = state.conversation;
        message["turn_request_id"] = state.request_id;
        message["tool_call"] = question->tool_call;
        message["options"] = question->options;
        message["timeout_ms"] = question->timeout_ms;
        // Not recorded in the journal, unlike the other two kinds of event. Its "request_id" is
        // the permission's; the turn's travels as "turn_request_id".
        state.road.send_value(message);
        return;
    }
    // Throws for an alternative not handled above, so a new TurnEvent type needs its own branch
    // before this.
    auto const& outcome = std::get<PermissionOutcomeEvent>(event);
    Value permission = Value::object();
    permission["tool_call"] = outcome.tool_call;
    permission["options"] = outcome.options;
    permission["decision"] = outcome.decision;
    permission["reason"] = outcome.reason;
    if (outcome.request_id)
        permission["request_id"] = *outcome.request_id;
    Value frame = result_frame(state.request_id);
    frame["permission_request"] = std::move(permission);
    record_and_send(state, std::move(frame));
}

TurnEventSink make_turn_event_sink(std::shared_ptr<TurnRequestState> state)
{
    return TurnEventSink { [state = std::move(state)](TurnEvent const& event) { forward_turn_event(*state, event); } };
}

void serialize_turn_result(Value& reply, std::optional<Value> const& status)
{
    if (status_state(status) != "finished")
        return;
    // Status members overwrite those of the same name already in the reply, such as "session_id"
    // or "text_truncated", which is why callers do this last; absent ones leave the reply as it
    // was.
    for (auto name : copied_status_members) {
        auto found = status->find(name);
        if (found != status->end())
            reply[std::string(name)] = *found;
    }
}

FinalTurnReply final_turn_reply(std::string const& request_id, TurnOutput const& output, bool is_text_truncated)
{
    auto const state = status_state(output.status);
    // Decided before the outcome is looked at: a status of "queued" is returned whole, whatever
    // the outcome holds.
    if (state == "running" || state == "queued") {
        Value reply = *output.status;
        reply["action"] = "acp_result";
        reply["request_id"] = request_id;
        return { std::move(reply), FinalReplyKind::InFlight };
    }
    if (auto const* failure = std::get_if<TurnFailure>(&output.outcome)) {
        Value reply = error_reply_json("acp_result", request_id, failure->error);
        if (is_text_truncated)
            reply["text_truncated"] = true;
        serialize_turn_result(reply, output.status);
        return { std::move(reply), FinalReplyKind::Error };
    }
    auto const& completed = std::get<TurnCompleted>(output.outcome);
    Value reply = result_frame(request_id);
    reply["stop_reason"] = completed.stop_reason;
    reply["done"] = true;
    if (!completed.session_id.empty())
        reply["session_id"] = completed.session_id;
    if (completed.session_usage)
        insert_session_usage_fields(*completed.session_usage, reply);
    if (completed.usage)
        reply["usage"] = *completed.usage;
    if (is_text_truncated)
        reply["text_truncated"] = true;
    serialize_turn_result(reply, output.status);
    return { std::move(reply), FinalReplyKind::Ok };
}

}
