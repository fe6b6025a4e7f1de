/*
 * Turns a turn's parameters into JSON and sends them as a prompt over an agent's connection, with
 * a matching cancel notification. acp_send_prompt works in a fixed order: tie the turn to its
 * session record, refresh the session's identity, stamp the journal entry, then send. The turn's
 * dispatch_lock is held from the cancel check to the return, while the agent's lock is taken twice
 * for short stretches and is free again before the request goes out. An ActiveTurnGuard undoes the
 * tie on failure and travels to the caller on success.
 */
#include "edge-core/acp/agent/acp_prompt.h"

#include "common/time/clock.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/proto/acp_methods.h"
#include "edge-core/acp/proto/acp_rpc.h"
#include "edge-core/acp/record/turn_journal.h"

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// The model option's current value: the first object whose "category" is "model", else the first
// whose "id" is "model"; a string of 1 to 256 bytes, else none.
std::optional<std::string> configured_model(Value const& options)
{
    // A session without config options arrives here as a null value and yields no model.
    if (!options.is_array())
        return std::nullopt;
    Value const* chosen = nullptr;
    for (auto const& option : options) {
        if (option.is_object() && option.contains("category") && option["category"] == Value("model")) {
            chosen = &option;
            break;
        }
    }
    // The id is tried only after the whole list has no "model" category, so position does not
    // matter: in [{"id":"model"}, {"category":"model"}] the second object wins.
    if (chosen == nullptr) {
        for (auto const& option : options) {
            if (option.is_object() && option.contains("id") && option["id"] == Value("model")) {
                chosen = &option;
                break;
            }
        }
    }
    // The choice is final: a chosen option without a string value gives none, even if another
    // option would have had one.
    if (chosen == nullptr || !chosen->contains("currentValue") || !(*chosen)["currentValue"].is_string())
        return std::nullopt;
    auto const& model = (*chosen)["currentValue"].get_ref<std::string const&>();
    if (model.empty() || model.size() > 256)
        return std::nullopt;
    return model;
}

}

NewSessionParams new_session_params_set_mcp_servers(NewSessionParams params, std::vector<McpServer> servers)
{
    params.mcp_servers = std::move(servers);
    return params;
}

NewSessionParams new_session_params_set_additional_directories(
    NewSessionParams params, std::vector<std::filesystem::path> directories)
{
    params.additional_directories = std::move(directories);
    return params;
}

LoadSessionParams load_session_params_set_mcp_servers(LoadSessionParams params, std::vector<McpServer> servers)
{
    params.mcp_servers = std::move(servers);
    return params;
}

LoadSessionParams load_session_params_set_additional_directories(
    LoadSessionParams params, std::vector<std::filesystem::path> directories)
{
    params.additional_directories = std::move(directories);
    return params;
}

void acp_session_id_field_to_json(Value& object, std::string const& session_id)
{
    object["sessionId"] = session_id;
}

// session_id must not be null, as it is dereferenced unchecked. An empty prompt still writes
// "prompt" as an empty array, while "_meta" is left out when unset.
Value prompt_params_to_json(PromptParams const& params)
{
    Value object = Value::object();
    acp_session_id_field_to_json(object, *params.session_id);
    Value blocks = Value::array();
    for (auto const& block : params.prompt)
        blocks.push_back(acp_content_block_to_json(block));
    object["prompt"] = std::move(blocks);
    if (params.meta)
        object["_meta"] = *params.meta;
    return object;
}

Value session_ref_params_to_json(SessionRefParams const& params)
{
    Value object = Value::object();
    acp_session_id_field_to_json(object, *params.session_id);
    if (params.meta)
        object["_meta"] = *params.meta;
    return object;
}

ActiveTurnGuard::ActiveTurnGuard(
    std::shared_ptr<AcpAgent> agent, std::string session_id, std::shared_ptr<TurnHandle> handle)
    : agent_(std::move(agent))
    , session_id_(std::move(session_id))
    , handle_(std::move(handle))
{
}

// Moving a guard leaves its pointers null, so the moved-from guard does nothing here and the
// active turn is cleared once, by the guard that holds it last.
ActiveTurnGuard::~ActiveTurnGuard()
{
    if (agent_ && handle_)
        clear_session_active_turn(*agent_, session_id_, *handle_);
}

std::expected<PromptSendOutcome, std::string> acp_send_prompt(TurnHandle& turn, std::shared_ptr<AcpAgent> const& agent,
    std::string const& session_id, std::shared_ptr<TurnUpdateRelay> relay, std::shared_ptr<TurnHandle> active_handle,
    std::string const& result_id, PromptParams const& params, common::Clock const& clock)
{
    // Held until the function returns, through the journal write and the send, so that the check
    // below stays true up to the change of turn.slot.
    std::lock_guard slot_lock(turn.dispatch_lock);
    if (turn.is_cancelled())
        return PromptSendOutcome(PromptNotSent {});

    {
        // Only a session that was opened or restored has a record; a prompt must not invent one.
        std::lock_guard agent_lock(agent->lock);
        auto found = agent->session_records.find(session_id);
        if (found == agent->session_records.end())
            return std::unexpected(std::string("ACP session is not tracked"));
        // The relay has to be in place before the request is sent, because updates for a session
        // without an active turn are dropped.
        found->second.active_turn = ActiveTurn { std::move(relay), active_handle };
    }
    // From here on every failure releases the active turn again.
    ActiveTurnGuard guard(agent, session_id, active_handle);

    {
        // The agent's lock was released in between, so the record may be gone and is looked up
        // again instead of reusing the old iterator. This lock lives in an inner block, so an
        // early return releases it before the guard's destructor runs.
        std::lock_guard agent_lock(agent->lock);
        auto found = agent->session_records.find(session_id);
        if (found == agent->session_records.end())
            return std::unexpected(std::string("ACP session is not tracked"));
        SessionRecord& record = found->second;
        if (!record.identity)
            return std::unexpected(std::string("ACP session identity is missing"));
        // Taken anew for each prompt, so a model changed since the last turn is picked up; when
        // none is configured, the old one is cleared rather than kept.
        record.identity->model = configured_model(record.config.config_options.value_or(Value()));
        if (!session_usage_is_valid(*record.identity))
            return std::unexpected(std::string("acp_usage_invalid: invalid session metadata"));
        if (!agent->journal)
            return std::unexpected(std::string("acp_journal_failed: turn disappeared before dispatch"));
        // A copy taken after the model was refreshed, so the journal entry records the session as
        // it is for this turn.
        SessionUsage const identity = *record.identity;
        // Only an entry with this result id that has not ended is stamped; an ended one with the
        // same id is passed over. Finding none is an error, so a prompt the journal does not know
        // is never sent.
        auto marked = agent->journal->mutate([&](JournalState& state) -> std::expected<void, std::string> {
            for (auto& ref : state.entries) {
                if (ref->result_id == result_id && !ref->ended) {
                    Entry& entry = own_entry(ref);
                    entry.started = agent->journal->now_ms();
                    entry.session = identity;
                    return {};
                }
            }
            return std::unexpected(std::string("acp_journal_failed: turn disappeared before dispatch"));
        });
        if (!marked)
            return std::unexpected(marked.error());
        // Set only once the mark has succeeded, so the record does not point at an entry that was
        // never marked.
        record.journal_reference = JournalReference { agent->journal, result_id };
    }

    // Read before the send, so time measured from it includes the sending itself.
    std::int64_t const dispatch_time_ms = clock.now_unix_ms();
    auto call = acp_send_request(*agent->connection, method::session_prompt, prompt_params_to_json(params));
    if (!call)
        return std::unexpected(call.error());
    // Changed only after the request was accepted and still under dispatch_lock; a failed send
    // leaves the slot as it was.
    turn.slot = DispatchDispatched { session_id };
    // The guard moves into the result, so the session's active turn lasts as long as the caller
    // keeps the PromptDispatch.
    return PromptSendOutcome(std::in_place_type<PromptDispatch>, std::move(*call), std::move(guard), dispatch_time_ms);
}

std::expected<void, std::string> acp_send_cancel(AcpConnection& connection, SessionRefParams const& params)
{
    // Checked first so that the caller gets the reason the connection closed. Success means only
    // that the frame was handed over, since a notification has no reply.
    if (auto reason = connection.close_reason())
        return std::unexpected(*reason);
    return connection.send_frame(acp_notification_frame(method::session_cancel, session_ref_params_to_json(params)));
}

}
