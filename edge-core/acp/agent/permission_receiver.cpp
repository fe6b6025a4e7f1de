/*
 * Answers an agent's permission request by passing it to the cloud through the running turn and
 * waiting for one reply. receive_permission_request finds the turn under the agent's lock,
 * registers a one-shot sender under a random id, and announces the request on the turn's relay.
 * wait_for_answer then races the reply against the turn's stop and a time limit.
 * permission_decision turns the result into an offered option or a cancellation, which goes both
 * to the relay as an outcome event and to the agent as JSON.
 */
#include "edge-core/acp/agent/permission_receiver.h"

#include "common/async/race.h"
#include "common/async/timeout.h"
#include "common/crypto/random.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/agent_identity.h"
#include "edge-core/acp/agent/turn_records.h"
#include "edge-core/acp/approval/permission_registry.h"

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// The first match in the agent's own order wins; entries without the kind or without a string
// optionId are passed over.
std::optional<std::string> option_with_kind(Value const& options, std::string_view kind)
{
    if (!options.is_array())
        return std::nullopt;
    for (auto const& option : options) {
        if (!option.is_object())
            continue;
        auto option_kind = option.find("kind");
        auto id = option.find("optionId");
        if (option_kind != option.end() && *option_kind == Value(kind) && id != option.end() && id->is_string())
            return id->get<std::string>();
    }
    return std::nullopt;
}

bool is_offered(Value const& options, std::string const& option_id)
{
    if (!options.is_array())
        return false;
    for (auto const& option : options) {
        if (option.is_object() && option.contains("optionId") && option["optionId"] == Value(option_id))
            return true;
    }
    return false;
}

// The cloud's answer, or why none came: TimedOut when the wait ran out, Closed when the channel
// closed or the turn stopped first (the caller tells a stop apart by the turn's flag).
boost::asio::awaitable<std::expected<std::string, common::async::ReceiveError>> wait_for_answer(
    common::async::OneShotReceiver<std::string> receiver, std::shared_ptr<TurnHandle> turn,
    std::chrono::milliseconds wait)
{
    using Answered = std::expected<std::string, common::async::ReceiveError>;
    auto receiving = receiver.receive();
    auto racing = common::async::detail::race_against<Answered>(std::move(receiving), turn->stopped());
    auto bounded = co_await common::async::with_timeout(wait, std::move(racing));
    // The result has three layers: `bounded` is empty when time ran out, `*bounded` is empty when
    // the turn stopped first, and `**bounded` is the receiver's own result, an answer or its
    // error.
    if (!bounded)
        co_return std::unexpected(common::async::ReceiveError::TimedOut);
    if (!*bounded)
        co_return std::unexpected(common::async::ReceiveError::Closed);
    co_return std::move(**bounded);
}

// The word "outcome" is nested: option "a1" gives {"outcome": {"outcome": "selected", "optionId":
// "a1"}}, and no option gives {"outcome": {"outcome": "cancelled"}}.
Value permission_answer(std::optional<std::string> const& option_id)
{
    Value outcome = Value::object();
    if (option_id) {
        outcome["outcome"] = "selected";
        outcome["optionId"] = *option_id;
    } else {
        outcome["outcome"] = "cancelled";
    }
    Value answer = Value::object();
    answer["outcome"] = std::move(outcome);
    return answer;
}

}

std::optional<std::string> policy_option(AgentPermissionPolicy policy, Value const& options)
{
    // Allow never falls back to a lasting grant: if the agent offers no "allow_once", there is no
    // option and the request ends as cancelled.
    if (policy == AgentPermissionPolicy::Allow)
        return option_with_kind(options, "allow_once");
    // Refusing once is preferred; the lasting refusal is taken only when the agent offers nothing
    // narrower.
    if (auto once = option_with_kind(options, "reject_once"))
        return once;
    return option_with_kind(options, "reject_always");
}

boost::asio::awaitable<std::expected<Value, AcpRpcError>> receive_permission_request(
    std::shared_ptr<AcpAgent> agent, Value params)
{
    // A request without these fields still goes on. Options that are not an array offer nothing,
    // so neither an answer nor the policy can select one.
    Value const tool_call = params.is_object() && params.contains("toolCall") ? params["toolCall"] : Value();
    Value const options = params.is_object() && params.contains("options") ? params["options"] : Value();
    auto const policy = agent->launch.permission;

    std::shared_ptr<TurnHandle> turn;
    std::shared_ptr<TurnUpdateRelay> relay;
    if (params.is_object() && params.contains("sessionId") && params["sessionId"].is_string()) {
        // The handles are copied under the lock so that they outlive the record, and the blocking
        // lock is released at the end of this block, before the coroutine can suspend.
        std::lock_guard lock(agent->lock);
        auto record = agent->session_records.find(params["sessionId"].get<std::string>());
        if (record != agent->session_records.end() && record->second.active_turn) {
            turn = record->second.active_turn->handle;
            relay = record->second.active_turn->relay;
        }
    }
    // Nobody can be asked for a request outside a running turn, or of a turn (or agent) that is
    // stopping: the request is refused at once and never reaches the cloud.
    auto const& registry = agent->environment.permissions;
    // Reads the flags anew at each call: before the entry is registered, after it, and once the
    // wait is over. A missing turn counts as stopping.
    auto is_stopping = [&] { return !turn || turn->is_cancelled() || agent->is_stopping(); };
    if (is_stopping() || !relay || !registry)
        co_return permission_answer(std::nullopt);
    auto id = common::crypto::random_hex_id(16);
    if (!id)
        co_return permission_answer(std::nullopt);

    auto const wait = agent->environment.timings.permission_wait;
    auto [sender, receiver] = common::async::make_one_shot<std::string>();
    // The entry goes in before the event is delivered; otherwise a quick answer could arrive with
    // no sender registered for its id.
    registry->insert(*id, PendingPermission { std::move(sender), turn });
    // A stop that set the flag before the entry went in withdrew the turn's requests without it.
    if (is_stopping()) {
        registry->remove(*id);
        co_return permission_answer(std::nullopt);
    }
    // Activity is paused while the request waits for its answer. No return lies between this call
    // and resume_activity, so an early exit added there would have to resume it too.
    turn->pause_activity();
    relay->deliver(PermissionRequestEvent { .request_id = *id,
        .tool_call = tool_call,
        .options = options,
        .timeout_ms = static_cast<std::uint64_t>(wait.count()) });
    auto answered = co_await wait_for_answer(std::move(receiver), turn, wait);
    // Done however the wait ended, so that a request that timed out does not stay registered.
    registry->remove(*id);
    turn->resume_activity();

    auto const decision = permission_decision(answered, is_stopping(), policy, options);
    // The outcome event carries the same request id as the request event, so the two can be
    // paired. Without a chosen option its decision reads "cancelled", matching the answer given to
    // the agent.
    relay->deliver(PermissionOutcomeEvent { .tool_call = tool_call,
        .options = options,
        .decision = decision.option_id.value_or("cancelled"),
        .reason = decision.reason,
        .request_id = *id });
    co_return permission_answer(decision.option_id);
}

PermissionDecision permission_decision(std::expected<std::string, common::async::ReceiveError> const& answered,
    bool is_stopping, AgentPermissionPolicy policy, Value const& options)
{
    // A stop outranks the reply: even a valid answer that arrived in time is dropped if the turn
    // is stopping by now.
    if (is_stopping)
        return PermissionDecision { std::nullopt, "turn stopped" };
    if (answered) {
        // The answer must name an option of this very request: with "a" and "b" offered, the
        // answer "c" cancels instead of reaching the agent.
        if (is_offered(options, *answered))
            return PermissionDecision { *answered, "answered" };
        return PermissionDecision { std::nullopt, "answer not offered" };
    }
    // The local policy applies only to a timeout. With the default wait of 300,000 ms, five
    // minutes without an answer under Allow select the "allow_once" option, whereas a closed
    // channel cancels under either policy. If the policy finds no fitting option, the request is
    // cancelled but the reason still names the timeout.
    if (answered.error() == common::async::ReceiveError::TimedOut)
        return PermissionDecision { policy_option(policy, options),
            "timed out (local policy " + std::string(permission_word(policy)) + ")" };
    return PermissionDecision { std::nullopt, "no answer" };
}

}
