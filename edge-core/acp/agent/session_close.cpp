/*
 * Ends sessions in two stages: close_conversation takes the conversation out of the journal and
 * the session table under the table's lock, then hands a session that was already open to
 * close_session for the exchange with the agent. A conversation that is still opening has no
 * session to hand on, so its waiters get a failure and the opener cleans up when it finds its
 * entry gone. background_session_close starts the same path and leaves failures to the log.
 */
#include "edge-core/acp/agent/session_close.h"

#include "common/async/join_handle.h"
#include "common/async/timeout.h"
#include "common/logging/logging.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/acp_prompt.h"
#include "edge-core/acp/agent/blocking_step.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_methods.h"
#include "edge-core/acp/record/session_context.h"

namespace zarn::edge::acp {

using common::json::Value;

namespace {

auto& sessions_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::agent::sessions");
    return log;
}

}

boost::asio::awaitable<std::expected<void, std::string>> close_session(
    std::shared_ptr<AcpAgent> agent, std::shared_ptr<OpenedSession> session)
{
    forget_session_record(*agent, session->id);
    // Restoring doubles as the mark of a closed session: the exchange lets one caller through, and
    // a second close finds the mark and returns success without asking the agent again. The mark
    // stays when the agent has no close or the call fails.
    auto const old = session->exchange_restore_state(RestoreState::restoring());
    if (old.kind == RestoreKind::Restoring)
        co_return std::expected<void, std::string> {};
    if (!agent->supports_close_session) {
        ZARN_LOG_DEBUG(
            sessions_log(), "acp: '{}' has no session/close \u2014 forgot {} locally", agent->name, session->id);
        co_return std::expected<void, std::string> {};
    }
    Value params = Value::object();
    acp_session_id_field_to_json(params, session->id);
    auto calling = acp_call(*agent->connection, std::string(method::session_close), std::move(params));
    // Failure comes in two layers: the outer one is the wait running out, the inner one the call's
    // own error.
    auto bounded
        = co_await common::async::with_timeout(agent->environment.timings.session_close_wait, std::move(calling));
    if (!bounded)
        co_return std::unexpected(std::string("session/close timed out"));
    if (!*bounded)
        co_return std::unexpected(with_agent_diagnostics(bounded->error(), *agent));
    co_return std::expected<void, std::string> {};
}

boost::asio::awaitable<std::expected<bool, std::string>> close_conversation(
    std::shared_ptr<AcpAgent> agent, std::string conversation)
{
    std::shared_ptr<AgentSession> removed;
    bool released = false;
    {
        auto table = co_await agent->sessions.lock.lock();
        // The journal goes first: when it fails, the entry is still in the table and the close can
        // be tried again.
        auto release
            = [agent, conversation] { return journal_release_conversation(*agent->journal, agent->id, conversation); };
        auto dropped
            = co_await blocking_step(agent->environment.blocking_executor, "release conversation", std::move(release));
        if (!dropped)
            co_return std::unexpected(std::move(dropped).error());
        released = *dropped;
        removed = session_table_remove(agent->sessions, conversation);
        if (!removed)
            co_return released;
    }
    auto opened = session_record_arc(*removed);
    if (!opened) {
        publish_opening_outcome(*removed, std::string("session closed while it was opening"));
        co_return true;
    }
    auto closing = close_session(agent, std::move(opened));
    auto closed = co_await std::move(closing);
    if (!closed)
        co_return std::unexpected(std::move(closed).error());
    co_return true;
}

namespace {

boost::asio::awaitable<void> run_background_close(std::shared_ptr<AcpAgent> agent, std::string conversation)
{
    auto closing = close_conversation(agent, conversation);
    auto closed = co_await std::move(closing);
    if (!closed)
        ZARN_LOG_WARN(sessions_log(), "acp: '{}' could not close the session of {}: {}", agent->name, conversation,
            closed.error());
}

}

void background_session_close(std::shared_ptr<AcpAgent> agent, std::string conversation)
{
    // Read before the call below, whose other argument moves agent away: arguments are evaluated
    // in no fixed order.
    auto executor = agent->environment.executor;
    common::async::spawn(executor, run_background_close(std::move(agent), std::move(conversation))).detach();
}

}
