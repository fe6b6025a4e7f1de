// The turn driver: one admitted prompt of one conversation run on a running agent, as a task of its
// own (spawn_turn_task). It obtains the conversation's session (open_turn_session, in a second
// task), waits for the session's opening lock and the agent's parallelism, checks the conversation's
// interruption, sends "session/prompt", waits under the hard and idle deadlines and cancellation
// (wait_prompt_response), records the outcome in the journal and yields it. A completed outcome
// carries the session usage and session id the journal's status reports for the turn.
//
// Failure texts (then extended: "acp_turn_interrupted: " when the agent process ended or is
// stopping, and " [ACP generation {}]"): "prepare ACP turn: {}", the session texts
// (session_table.h, session_opener.h), the journal's texts, "acp_resume_required: an earlier turn
// was interrupted; use Resume before dispatching more work", "acp_continuation_stale: interruption
// context disappeared", acp_send_prompt's texts, the call's text with the agent's diagnostics,
// "session/prompt hard timeout", "session/prompt idle timeout", "session/prompt {label};
// cancellation not acknowledged, ACP agent stopped" (label "hard timeout", "idle timeout" or
// "cancel grace timeout"), "decode session/prompt response: {}", the journal status's
// "error_reason". A stop before the prompt went out ends completed with stop reason "cancelled".
//
// Deadlines are monotonic; start + duration saturates at the clock's maximum.
//
// Threads: spawn_turn_task from any thread; the turn is one task, its journal writes and the prompt
// dispatch (an fsync) run on the blocking pool.
#pragma once

#include "common/async/async_mutex.h"
#include "common/async/join_handle.h"
#include "common/async/semaphore.h"
#include "common/json/json_value.h"
#include "edge-core/acp/agent/turn_records.h"
#include "edge-core/acp/proto/acp_content_block.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::edge::acp {

class AcpAgent;
class OpenedSession;
class AcpPendingCall;

struct TurnConversation {
    // The conversation id, or "request:" and the request id for a turn that names none.
    std::string key;
    bool is_request = false;
    // The request's "continuation" member when present (null included).
    std::optional<common::json::Value> continuation {};
};

struct TurnInputs {
    std::shared_ptr<AcpAgent> agent;
    TurnConversation conversation;
    std::vector<ContentBlock> prompt;
    TurnRegistration registration;
    std::optional<common::async::Semaphore::Permit> preparation_permit;
    TurnRecorder recorder;
    std::shared_ptr<TurnUpdateRelay> relay;
};

common::async::JoinHandle<TurnOutput> spawn_turn_task(TurnInputs inputs);
boost::asio::awaitable<TurnOutput> run_turn(TurnInputs inputs);

struct OpenTurnSession {
    std::shared_ptr<OpenedSession> session;
    common::async::OwnedAsyncGuard opening_guard;
};
// The session and its held opening lock; none when the turn was stopped meanwhile; or the text.
using OpenTurnResult = std::expected<std::optional<OpenTurnSession>, std::string>;

boost::asio::awaitable<OpenTurnResult> open_turn_session(std::string key,
    std::optional<common::async::Semaphore::Permit> preparation_permit, std::shared_ptr<AcpAgent> agent,
    std::shared_ptr<TurnHandle> turn, bool is_explicit);

// The prompt's answer under the deadlines and the cancel grace of the agent.
boost::asio::awaitable<std::expected<common::json::Value, std::string>> wait_prompt_response(
    std::shared_ptr<AcpAgent> agent, std::shared_ptr<TurnHandle> turn, AcpPendingCall call,
    std::chrono::steady_clock::time_point start);

// What a re-sent admission yields from its retained status, as a running turn would, without the
// agent: the status with "replayed": true and the outcome its "state" tells ("acp_turn_in_progress:
// this admission is already owned", "acp_result_acknowledged: result is already held by the
// backend", "acp_result_expired: retained payload expired", a finished turn's error or result).
TurnOutput replayed_turn_output(common::json::Value status);
common::async::JoinHandle<TurnOutput> replayed_turn_result(
    common::async::Executor executor, common::json::Value status);

// `start + duration`, or the clock's maximum when that is not representable.
std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point start, std::chrono::milliseconds duration);

// P, "\n\n---\n\n" and the first text block's former text; or a new text block in front.
void prepend_to_prompt(std::vector<ContentBlock>& prompt, std::string const& text);

// The conversation's retained interruption with its "binding"; none; or the journal's failure.
std::expected<std::optional<common::json::Value>, std::string> conversation_interruption(
    TurnJournal& journal, std::string const& agent_id, std::string const& conversation);

}
