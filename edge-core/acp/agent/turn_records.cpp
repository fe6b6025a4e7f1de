/*
 * Connects a running turn to the state it shares with the rest of the agent. Constructing a
 * TurnRegistration lists the handle under its conversation; end() finishes the handle first, then
 * withdraws its permission requests, then takes it off the list. TurnUpdateRelay handles the
 * updates in between: it renews the turn, journals message text and passes the update to the sink.
 */
#include "edge-core/acp/agent/turn_records.h"

#include "edge-core/acp/approval/permission_registry.h"
#include "edge-core/acp/record/turn_replay.h"

#include <algorithm>

namespace zarn::edge::acp {

using common::json::Value;

TurnRegistration::TurnRegistration(std::string conversation, std::shared_ptr<TurnHandle> handle,
    std::shared_ptr<TurnLists> lists, std::shared_ptr<PermissionRegistry> permissions)
    : conversation_(std::move(conversation))
    , handle_(std::move(handle))
    , lists_(std::move(lists))
    , permissions_(std::move(permissions))
{
    if (lists_) {
        std::lock_guard lock(lists_->mutex);
        lists_->turns[conversation_].push_back(handle_);
    }
}

TurnRegistration::~TurnRegistration() noexcept
{
    end();
}

void TurnRegistration::end() noexcept
{
    if (!handle_)
        return;
    // Moving the handle out leaves handle_ null, so a second end(), or the destructor after an
    // explicit one, returns at the check above. A moved-from registration is inert for the same
    // reason.
    auto handle = std::move(handle_);
    handle->finish();
    if (permissions_)
        permissions_->remove_turn(*handle);
    if (lists_) {
        std::lock_guard lock(lists_->mutex);
        auto found = lists_->turns.find(conversation_);
        if (found != lists_->turns.end()) {
            // Matches by pointer, so other turns of the same conversation stay listed; the key
            // goes with its last turn.
            std::erase(found->second, handle);
            if (found->second.empty())
                lists_->turns.erase(found);
        }
    }
}

TurnUpdateRelay::TurnUpdateRelay(
    std::string result_id, std::shared_ptr<TurnJournal> journal, TurnEventSink sink, std::weak_ptr<TurnHandle> turn)
    : result_id_(std::move(result_id))
    , journal_(std::move(journal))
    , sink_(std::move(sink))
    , turn_(std::move(turn))
{
}

std::optional<std::string> agent_message_chunk_text(Value const& update)
{
    if (!update.is_object())
        return std::nullopt;
    auto kind = update.find("sessionUpdate");
    if (kind == update.end() || *kind != Value("agent_message_chunk"))
        return std::nullopt;
    auto content = update.find("content");
    if (content == update.end() || !content->is_object())
        return std::nullopt;
    auto text = content->find("text");
    if (text == content->end() || !text->is_string())
        return std::nullopt;
    return text->get<std::string>();
}

void TurnUpdateRelay::relay(Value const& params) const
{
    // A turn that streams is not idle.
    if (auto turn = turn_.lock())
        turn->renew_activity();
    // Params without an "update" member still reach the sink, as a null update.
    Value update = params.is_object() && params.contains("update") ? params["update"] : Value();
    if (auto text = agent_message_chunk_text(update); text && journal_)
        append_turn_text(*journal_, result_id_, *text);
    deliver(SessionUpdateEvent { std::move(update) });
}

void TurnUpdateRelay::deliver(TurnEvent const& event) const
{
    if (sink_.deliver)
        sink_.deliver(event);
}

}
