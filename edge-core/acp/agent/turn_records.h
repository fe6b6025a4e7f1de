// The records a running turn is shared through: its registration with the agent (TurnRegistration),
// the relay of its session updates (TurnUpdateRelay, which captures the agent's message text into
// the turn's journal entry, renews the turn's activity and hands each update to the turn's sink),
// the agent's turn lists, and what a turn yields (TurnOutput).
//
// Threads: the relay runs on the agent connection's task and never waits (the journal's lock for a
// text chunk only). A registration ends once, from its owner's task or its destructor (noexcept).
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/session_record.h"
#include "edge-core/acp/record/turn_outcome.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarn::edge::acp {

class PermissionRegistry;
class TurnJournal;

// The agent's running turns by conversation key.
struct TurnLists {
    // Guards turns; a turn's dispatch-slot lock may be taken inside it, never the other way round.
    std::mutex mutex;
    std::map<std::string, std::vector<std::shared_ptr<TurnHandle>>> turns;
};

class TurnRegistration {
public:
    // Appends the handle to the conversation's list.
    TurnRegistration(std::string conversation, std::shared_ptr<TurnHandle> handle, std::shared_ptr<TurnLists> lists,
        std::shared_ptr<PermissionRegistry> permissions);
    TurnRegistration(TurnRegistration&& other) noexcept = default;
    TurnRegistration& operator=(TurnRegistration&&) = delete;
    ~TurnRegistration() noexcept;

    std::shared_ptr<TurnHandle> const& handle() const { return handle_; }
    // Marks the turn finished and stopped, withdraws its permission requests, leaves the lists.
    void end() noexcept;

private:
    std::string conversation_;
    std::shared_ptr<TurnHandle> handle_;
    std::shared_ptr<TurnLists> lists_;
    std::shared_ptr<PermissionRegistry> permissions_;
};

class TurnUpdateRelay {
public:
    TurnUpdateRelay(std::string result_id, std::shared_ptr<TurnJournal> journal, TurnEventSink sink,
        std::weak_ptr<TurnHandle> turn);

    // One "session/update" notification's params of the turn's session.
    void relay(common::json::Value const& params) const;
    void deliver(TurnEvent const& event) const;

private:
    std::string result_id_;
    std::shared_ptr<TurnJournal> journal_;
    TurnEventSink sink_;
    std::weak_ptr<TurnHandle> turn_;
};

// The text of an "agent_message_chunk" update, else none.
std::optional<std::string> agent_message_chunk_text(common::json::Value const& update);

struct TurnOutput {
    TurnOutcome outcome;
    std::optional<common::json::Value> status {};
};

}
