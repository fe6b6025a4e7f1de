// Ending sessions: close_session ends one opened session on its agent ("session/close" when the
// agent has it, within 30 s), close_conversation drops a conversation's retained context and its
// place in the session table, and background_session_close runs the latter detached.
//
// Texts: "session/close timed out" (nothing added), the call's texts through with_agent_diagnostics,
// the journal's texts. A closed session is never Ready again.
//
// Threads: coroutines on the runtime; the table's lock is held across the journal change (on the
// blocking pool), never across the exchange with the agent.
#pragma once

#include "edge-core/acp/agent/agent_session.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zarn::edge::acp {

class AcpAgent;

boost::asio::awaitable<std::expected<void, std::string>> close_session(
    std::shared_ptr<AcpAgent> agent, std::shared_ptr<OpenedSession> session);

// True when the conversation had a session that was closed (or whose opening was ended), else
// whether the journal dropped a retained context of it.
boost::asio::awaitable<std::expected<bool, std::string>> close_conversation(
    std::shared_ptr<AcpAgent> agent, std::string conversation);

void background_session_close(std::shared_ptr<AcpAgent> agent, std::string conversation);

}
