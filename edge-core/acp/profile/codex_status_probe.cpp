/*
 * Starts the Codex app server briefly, asks it over JSON-RPC who is logged in and, for a ChatGPT
 * login, how much of the rate limits is used. start_codex_status_probe owns the process and the
 * connection, and converse makes the calls in the order the protocol needs. The pure functions
 * evaluate_codex_account and parse_codex_rate_limits turn the replies into records. Trouble before
 * the account is known gives an unknown status; later trouble costs only the limits.
 */
#include "edge-core/acp/profile/codex_status_probe.h"

#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/json/json_writer.h"
#include "common/process/child_async.h"
#include "common/time/clock.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_connection.h"
#include "edge-core/acp/proto/acp_rpc.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// The app server's own requests never reach the node.
class RefusingHandler final : public AcpClientHandler {
public:
    // Answering with an error, instead of staying silent, means the server is not left waiting for
    // a reply.
    std::expected<Value, AcpRpcError> handle_request(std::string const&, Value) override
    {
        return std::unexpected(acp_rpc_error_new(AcpErrorKind::MethodNotFound));
    }
    void handle_notification(std::string const&, Value) override { }
    bool log_ignored_lines() const override { return false; }
};

// Accepts a null pointer, so json_member results can be tested directly; callers may use
// get<bool>() only after this returns true.
bool is_boolean(Value const* value)
{
    return value && value->is_boolean();
}

Value initialize_params()
{
    Value info = Value::object();
    info["name"] = "zarn_edge";
    info["title"] = "Zarn Edge";
    info["version"] = "0.26.0";
    Value params = Value::object();
    params["clientInfo"] = std::move(info);
    return params;
}

// The clock is taken as a shared pointer by value, so the coroutine keeps it alive across its
// suspensions; the connection is only a reference and must outlive the conversation.
boost::asio::awaitable<ProfileStatus> converse(
    AcpConnection& connection, std::shared_ptr<common::Clock const> clock, ProbeLimits limits)
{
    // Measured from before the handshake, so slow initialize and account calls eat into the time
    // left for the rate-limit call.
    auto const started = clock->steady_now();
    auto initialized = co_await acp_call(connection, "initialize", initialize_params());
    if (!initialized || !initialized->is_object())
        co_return ProfileStatus::unknown();
    if (connection.is_closed())
        co_return ProfileStatus::unknown();
    // This is a notification without an id, so no answer is awaited. It has to follow the
    // initialize reply and precede the account call.
    if (!connection.send_frame(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"))
        co_return ProfileStatus::unknown();
    Value account_params = Value::object();
    account_params["refreshToken"] = false;
    auto account = co_await acp_call(connection, "account/read", std::move(account_params));
    if (!account)
        co_return ProfileStatus::unknown();
    auto status = evaluate_codex_account(*account);
    auto const* kind = json_member(*account, "account");
    // An API key login is also "authenticated" but returns here without limits, as does any
    // account that is not of type "chatgpt".
    if (status.state != "authenticated" || !kind || !is_json_text(json_member(*kind, "type"), "chatgpt"))
        co_return status;
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - started);
    // The limits get only what remains of the budget: with 5000 ms allowed and 4200 ms spent, the
    // call below has 800 ms.
    if (elapsed > limits.codex_rate_limit_budget)
        co_return status;
    Value limit_params = Value::object();
    limit_params["excludeResetCreditDetails"] = true;
    auto reading = acp_call(connection, "account/rateLimits/read", std::move(limit_params));
    auto reply = co_await common::async::with_timeout(limits.codex_rate_limit_budget - elapsed, std::move(reading));
    // The outer level is empty on a timeout and the inner one on a failed call; in both cases the
    // account status is returned without limits.
    if (reply && *reply)
        status.limits = parse_codex_rate_limits(**reply, unix_time_ms_now(*clock));
    co_return status;
}

}

// Takes the plan by value because it is edited in place. The special names must be compared before
// underscores are replaced: "prolite" becomes "Pro Lite", while an ordinary "some_plan" becomes
// "some plan" with its case kept.
std::optional<std::string> codex_plan_label(std::optional<std::string> plan)
{
    if (!plan || *plan == "unknown")
        return std::nullopt;
    if (*plan == "self_serve_business_prolite")
        return "Business Premium";
    if (*plan == "prolite")
        return "Pro Lite";
    std::ranges::replace(*plan, '_', ' ');
    return plan;
}

ProfileStatus evaluate_codex_account(Value const& reply)
{
    auto const* requires_auth = json_member(reply, "requiresOpenaiAuth");
    if (!is_boolean(requires_auth) || !requires_auth->get<bool>())
        return ProfileStatus::unknown();
    auto const* account = json_member(reply, "account");
    if (!account)
        return ProfileStatus::unknown();
    // A null account means nobody is logged in, whereas a missing member, handled above, means the
    // reply is not understood.
    if (account->is_null())
        return ProfileStatus { .state = "login_required" };
    if (is_json_text(json_member(*account, "type"), "apiKey"))
        return ProfileStatus { .state = "authenticated" };
    if (!is_json_text(json_member(*account, "type"), "chatgpt"))
        return ProfileStatus::unknown();
    auto const* email = json_member(*account, "email");
    auto const* plan = json_member(*account, "planType");
    // Both members must be present, though either may be null; a reply lacking one is treated as
    // unknown rather than as a login without details.
    auto const is_text_or_null = [](Value const* value) { return value && (value->is_string() || value->is_null()); };
    if (!is_text_or_null(email) || !is_text_or_null(plan))
        return ProfileStatus::unknown();
    return ProfileStatus {
        .state = "authenticated", .email = profile_text_value(email), .plan = codex_plan_label(profile_text_value(plan))
    };
}

std::optional<LimitWindow> parse_codex_limit_window(Value const& rate_limits, std::string_view key)
{
    auto const* window = json_member(rate_limits, key);
    if (!window || !window->is_object())
        return std::nullopt;
    auto const* used = json_member(*window, "usedPercent");
    if (!used || !used->is_number())
        return std::nullopt;
    auto const percent = used->get<double>();
    if (!std::isfinite(percent) || percent < 0)
        return std::nullopt;
    auto const duration = json_unsigned(json_member(*window, "windowDurationMins"));
    std::optional<std::uint64_t> reset;
    if (auto const seconds = json_unsigned(json_member(*window, "resetsAt"))) {
        // Seconds become milliseconds, and a value whose product would not fit saturates at the
        // maximum instead of wrapping.
        reset = *seconds > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                            : *seconds * 1000;
    }
    // The length decides the id, not the position: a "primary" window of 10,080 minutes (7 × 24 ×
    // 60) becomes "seven_day" and one of 300 minutes "five_hour". An unknown or different length
    // keeps the key.
    std::string id = duration == 300 ? "five_hour" : duration == 10'080 ? "seven_day" : std::string(key);
    // The label is computed first because id is moved away in the next statement.
    auto label = limit_window_label(id, duration);
    // The percentage is kept as given, so 120 stays 120; from 100 on the window is Blocked.
    return LimitWindow { .id = std::move(id),
        .label = std::move(label),
        .used_percent = percent,
        .resets_at_ms = reset,
        .duration_mins = duration,
        .state = percent >= 100 ? LimitState::Blocked : LimitState::Ok };
}

std::optional<ProfileLimits> parse_codex_rate_limits(Value const& reply, std::uint64_t now_ms)
{
    auto const* rate_limits = json_member(reply, "rateLimits");
    if (!rate_limits)
        return std::nullopt;
    std::vector<LimitWindow> windows;
    for (auto const* key : { "primary", "secondary" }) {
        if (auto window = parse_codex_limit_window(*rate_limits, key))
            windows.push_back(std::move(*window));
    }
    auto const* allowed = json_member(reply, "ordinaryUsageAllowed");
    auto const* reached = json_member(*rate_limits, "rateLimitReachedType");
    // A missing or non-boolean ordinaryUsageAllowed does not count as a refusal; any non-null
    // rateLimitReachedType does, whatever it says.
    bool const is_reached = (is_boolean(allowed) && !allowed->get<bool>()) || (reached && !reached->is_null());
    bool const is_any_blocked
        = std::ranges::any_of(windows, [](LimitWindow const& window) { return window.state == LimitState::Blocked; });
    // Makes sure a reached limit shows up as at least one Blocked window. If one is blocked
    // already, nothing is changed.
    if (is_reached && !is_any_blocked) {
        if (windows.empty()) {
            // With no usable window to mark, a stand-alone "account" window without figures
            // carries the blocked state.
            windows.push_back(LimitWindow { .id = "account", .label = "account", .state = LimitState::Blocked });
        } else {
            auto* fullest = &windows.front();
            for (auto& window : windows) {
                // The comparison includes equality, so on a tie the later window is marked: with
                // both at 80 percent, "secondary" becomes Blocked.
                if (window.used_percent.value_or(0) >= fullest->used_percent.value_or(0))
                    fullest = &window;
            }
            fullest->state = LimitState::Blocked;
        }
    }
    std::optional<ProfileCredits> credits;
    if (auto const* given = json_member(*rate_limits, "credits")) {
        auto const* has_credits = json_member(*given, "hasCredits");
        auto const* unlimited = json_member(*given, "unlimited");
        // Credits are reported only when both flags are real booleans; the balance is optional.
        if (is_boolean(has_credits) && is_boolean(unlimited)) {
            credits = ProfileCredits { .has_credits = has_credits->get<bool>(),
                .is_unlimited = unlimited->get<bool>(),
                .balance = profile_text_value(json_member(*given, "balance")) };
        }
    }
    // Credits alone are enough for a result, so the list of windows may be empty in what is
    // returned.
    if (windows.empty() && !credits)
        return std::nullopt;
    return ProfileLimits { .limits = std::move(windows), .credits = std::move(credits), .observed_at_ms = now_ms };
}

// g++ 12 reports a false -Wmismatched-new-delete on this coroutine's frame (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<ProfileStatus> start_codex_status_probe(
    ProbeContext context, common::process::SpawnOptions command)
{
    command.stdin_mode = common::process::Stdio::Pipe;
    command.stdout_mode = common::process::Stdio::Pipe;
    command.stderr_mode = common::process::Stdio::Null;
    auto& runtime = *context.runtime;
    auto contained = contain_probe_process(std::move(command), runtime);
    if (!contained)
        co_return ProfileStatus::unknown();
    auto& tree = **contained;
    auto input = common::process::take_stdin_stream(tree.child(), runtime.executor());
    auto output = common::process::take_stdout_stream(tree.child(), runtime.executor());
    // Stays unknown unless the conversation finishes in time, which also covers a missing pipe.
    auto status = ProfileStatus::unknown();
    if (input && output) {
        // The connection takes over both streams, so they are not closed separately here as they
        // would be with plain pipes.
        auto connection = AcpConnection::open(
            runtime, std::move(*input), std::move(*output), std::make_shared<RefusingHandler>(), {});
        auto conversation = converse(*connection, context.clock, context.limits);
        auto bounded = co_await common::async::with_timeout(context.limits.overall_limit, std::move(conversation));
        if (bounded)
            status = std::move(*bounded);
        // Calls still pending, for instance after a timeout, are failed before the connection's
        // task is aborted, while the connection still exists.
        acp_fail_pending_calls(*connection->shared(), acp_process_ended);
        connection->abort_task();
    }
    // Reached with or without a connection, so the process is stopped on each path after a
    // successful start. tree refers into contained and is invalid after the reset.
    co_await stop_probe_process(tree, context.limits.stop_wait);
    contained->reset();
    co_return status;
}

#pragma GCC diagnostic pop

}
