// The one way a conversation gets its ACP session (ensure_session), the registry look-up of a
// running agent (find_running_agent), and the parameters of an explicit opening.
//
// ensure_session finds the conversation's AgentSession or makes one and starts its opener
// (session_opener.h), making room in a full table by evicting the released session with the
// earliest activity; then it waits for the opening's outcome. Texts: the journal's texts,
// "acp_session_context_lost: conversation has no retained dossier; explicitly open it with its
// instructions and settings before prompting", "ACP opening capacity exceeded", "ACP session
// capacity exceeded; close an idle conversation", the opener's texts, "session opener stopped".
//
// find_running_agent: "no such ACP agent running: {}", or the agent table's status text of the id
// ("acp_agent_cleanup_failed: {}; waiting for the previous process group to retire").
//
// Threads: coroutines on the runtime. ensure_session holds the session table's lock from the
// look-up to the insertion (a dossier read and an eviction's journal write run on the blocking
// pool meanwhile), never while it waits for the opener.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/agent_session.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::edge::acp {

struct SessionOpenParams {
    std::optional<std::filesystem::path> cwd {};
    std::vector<std::filesystem::path> additional_directories {};
    std::vector<common::json::Value> mcp_servers {};
    std::optional<std::string> instructions {};
    std::optional<std::string> purpose {};
};

using SessionResult = std::expected<std::shared_ptr<OpenedSession>, std::string>;

boost::asio::awaitable<std::expected<std::shared_ptr<AcpAgent>, std::string>> find_running_agent(
    AgentServices& services, std::string id);

// The status text of an id the agent table holds.
std::string acp_agent_status_error(AgentTableEntry const& entry);

boost::asio::awaitable<SessionResult> ensure_session(
    std::shared_ptr<AcpAgent> agent, std::string key, SessionOpenParams params, bool is_explicit);

// Removes the entry of `key` and hands back its AgentSession. The caller holds the table's lock.
std::shared_ptr<AgentSession> session_table_remove(SessionTable& table, std::string const& key);

}
