// Opening a conversation's session: the opener task that ensure_session starts (restore_session:
// restore from the retained dossier, or a new session with "session/new"), and open_session, which
// every user of an OpenedSession runs before using it (a Restoring session is loaded with
// "session/load" and its settings re-applied).
//
// Opener texts: the journal's texts, "acp_session_context_lost: …", "acp_session_context_invalid:
// invalid native session id", "acp_session_context_invalid: invalid prior process id",
// "acp_session_restore_failed: this platform cannot verify retirement of the previous ACP process
// tree; no prompt sent", the directory texts (dossier_retention.h), "acp_session_context_invalid:
// missing agent process id", "session closed while it was opening", "session/new timed out; ACP
// agent stopped", the call's text with the login hint, "session/new answered without a session
// id", "acp_session_identity_invalid: session ID must be 1..256 bytes", "cwd {} must be an absolute
// path", "cwd {} does not exist", "acp_session_cwd_invalid: the working directory is not valid
// UTF-8: {}", the MCP server texts, "session opener stopped before completion".
//
// open_session texts: the stored Failed text, or "acp_session_restore_failed: {}; no prompt sent;
// close and explicitly reopen the conversation to recover".
//
// Threads: coroutines on the runtime; file checks and journal writes run on the blocking pool.
#pragma once

#include "common/async/async_mutex.h"
#include "common/async/semaphore.h"
#include "edge-core/acp/agent/session_table.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zarn::edge::acp {

boost::asio::awaitable<void> restore_session(std::shared_ptr<AcpAgent> agent, std::string key, SessionOpenParams params,
    bool is_explicit, common::async::Semaphore::Permit opening_permit, std::shared_ptr<AgentSession> session);

boost::asio::awaitable<std::expected<void, std::string>> open_session(
    std::shared_ptr<AcpAgent> agent, std::shared_ptr<OpenedSession> session);

// The conversation's opened session for a settings read or change: the table's entry when it is
// open (none when it is not), else the retained dossier restored when it belongs to this agent
// instance and the agent loads sessions; none otherwise. A journal that cannot be read is logged
// and answers none.
boost::asio::awaitable<std::expected<std::shared_ptr<OpenedSession>, std::string>> session_for_settings(
    std::shared_ptr<AcpAgent> agent, std::string conversation);

// Makes the session usable while keeping other openings out: the held opening lock after
// open_session; no lock when another task holds it and the session is Ready; or open_session's text.
boost::asio::awaitable<std::expected<std::optional<common::async::OwnedAsyncGuard>, std::string>>
open_session_exclusive(std::shared_ptr<AcpAgent> agent, std::shared_ptr<OpenedSession> session);

// The profile's configuration check of a working directory; nothing for an agent without profile.
std::expected<void, std::string> check_profile_directory(AcpAgent const& agent, std::filesystem::path const& cwd);

// "[Instructions from your owner]\n" and the trimmed instructions; none when blank.
std::optional<std::string> owner_instructions_text(std::optional<std::string> const& instructions);
// The briefing and the system prompt (at most one of them): the Claude adapter takes a system prompt.
std::pair<std::optional<std::string>, std::optional<std::string>> place_owner_instructions(
    AcpAgent const& agent, std::optional<std::string> owner_text);
common::json::Value system_prompt_meta(std::string const& text);

// The answer's "configOptions" and "modes" (null counts as missing), else the cached ones.
SessionConfig session_config_from_answer(common::json::Value const& answer, std::optional<SessionConfig> const& cached);

}
