/*
 * Answers the cloud about turns the journal retains: their status, a replay of their events, or an
 * acknowledgement. Both handlers check the request's members, open the journal, run one journal
 * step on the blocking pool and send either its body or its error text. The two journal functions
 * prune expired entries before searching, so even a plain status query can change the journal.
 * They also share the mark conversation_claimed, which an acknowledgement or a claiming query sets
 * and which makes later queries without a turn id answer "idle".
 */
#include "edge-core/ws/acp/acp_turn_state.h"

#include "common/async/spawn_blocking.h"
#include "edge-core/acp/record/turn_outcome.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/ws/acp/acp_frame.h"

namespace zarn::edge::acp {

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames below (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using common::json::Value;

// Serves both a conversation with no matching entry and one whose matching turn was already
// claimed, so the caller cannot tell the two apart.
Value idle_body(JournalLimits const& limits)
{
    Value body = Value::object();
    body["state"] = "idle";
    body["result_protocol"] = 1;
    body["retention_secs"] = limits.retention_secs;
    return body;
}

// Runs a journal step on the blocking pool; a failed task is reported as its text.
template <typename Step>
boost::asio::awaitable<std::expected<Value, std::string>> journal_step(AcpService const& service, Step step)
{
    auto ran = co_await common::async::spawn_blocking(service.blocking_executor, std::move(step));
    // This covers a failure of the task alone. The step's own refusal is already an expected with
    // a text and passes through the last return as it is.
    if (!ran)
        co_return std::unexpected(ran.error().to_string());
    co_return std::move(*ran);
}

// The data folder's journal; none after the error reply.
boost::asio::awaitable<std::optional<std::shared_ptr<TurnJournal>>> open_journal_or_reply(
    std::shared_ptr<AcpService const> service, WsHandlerContext const& context, Outbox const& outbox,
    std::string_view action, std::string const& request_id)
{
    // The reference parameters are used after this wait, so they must outlive it; both callers
    // await the call directly with objects from their own frames.
    auto journal = co_await open_service_journal(std::move(service), context.data_dir);
    if (!journal) {
        send_error_reply(outbox, action, request_id, journal.error());
        co_return std::nullopt;
    }
    co_return std::move(*journal);
}

}

std::expected<Value, std::string> query_turn_state(TurnJournal& journal, TurnStateQuery const& query)
{
    return journal.mutate([&](JournalState& state) -> std::expected<Value, std::string> {
        auto const& limits = journal.limits();
        std::uint64_t const now = journal.now_ms();
        prune_expired_entries(state, limits, now);
        // Searched from the back, and the first match decides: without a turn id, earlier turns of
        // the conversation are not considered.
        for (auto entry = state.entries.rbegin(); entry != state.entries.rend(); ++entry) {
            if (!entry_matches_request(**entry, query.agent, query.conversation, query.turn))
                continue;
            // Applies to queries without a turn id. After a finished turn is claimed, the same
            // query gives "idle", while asking for that turn by its id still gives its status.
            if (!query.turn && (*entry)->conversation_claimed)
                return idle_body(limits);
            Value body = project_turn_status(**entry, limits, now);
            // A running turn is left unclaimed, so polling with a claim does not use up the result
            // before it exists. The body was projected beforehand and shows the entry as it was
            // before the mark.
            if (query.is_claim && (*entry)->ended && !(*entry)->conversation_claimed)
                own_entry(*entry).conversation_claimed = true;
            return body;
        }
        // A named turn that is not found is an error, since "idle" would hide that its result is
        // gone.
        if (query.turn)
            return std::unexpected(std::string("acp_result_unavailable: unknown turn or retention window elapsed"));
        return idle_body(limits);
    });
}

std::expected<Value, std::string> acknowledge_turn(TurnJournal& journal, TurnAckRequest const& request)
{
    return journal.mutate([&](JournalState& state) -> std::expected<Value, std::string> {
        auto const& limits = journal.limits();
        std::uint64_t const now = journal.now_ms();
        prune_expired_entries(state, limits, now);
        for (auto& ref : state.entries) {
            if (!entry_matches_turn(*ref, request.agent, request.conversation, request.turn))
                continue;
            // The turn id alone is not enough: both the result id and the generation must match,
            // so an ACK meant for another result of that turn releases nothing.
            if (ref->result_id != request.result_id || ref->generation != request.generation)
                return std::unexpected(std::string("acp_result_identity_mismatch: ACK belongs to another result"));
            if (!ref->ended)
                return std::unexpected(std::string("acp_result_not_finished: cannot acknowledge a running turn"));
            // Only "expired" is refused. An entry already released as "acknowledged" passes, so
            // repeating an ACK gives a status again instead of an error.
            if (ref->released == "expired")
                return std::unexpected(std::string("acp_result_expired: cannot acknowledge an expired result"));
            Entry& entry = own_entry(ref);
            release_turn_entry(entry, "acknowledged");
            // Makes a later query without a turn id skip this result and answer "idle". The status
            // is projected after both changes, unlike in query_turn_state.
            entry.conversation_claimed = true;
            return project_turn_status(entry, limits, now);
        }
        return std::unexpected(std::string("acp_result_unavailable: ACK identity is not retained"));
    });
}

boost::asio::awaitable<void> handle_acp_turn_state(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_turn_state";
    auto ids = acp_request_ids(outbox, action, message);
    if (!ids)
        co_return;
    auto const turn = json_string_field(message, "turn_id");
    // The claim must be exactly true. A caller with result_protocol 1 never claims by asking;
    // acknowledge_turn sets the mark for an ACK instead.
    bool const is_claim = message.contains("claim") && message["claim"] == Value(true)
        && json_unsigned_field(message, "result_protocol") != 1u;
    auto journal = co_await open_journal_or_reply(service, context, outbox, action, ids->request_id);
    if (!journal)
        co_return;
    std::expected<Value, std::string> body;
    if (json_unsigned_field(message, "replay_protocol") == 1u) {
        auto const after = json_unsigned_field(message, "after_sequence");
        auto const result_id = json_string_field(message, "result_id");
        auto const generation = json_unsigned_field(message, "generation");
        if (!turn) {
            send_error_reply(outbox, action, ids->request_id, "acp_replay_invalid: turn_id required");
            co_return;
        }
        // Tests presence, not value, so an after_sequence of 0 is accepted.
        if (!after) {
            send_error_reply(outbox, action, ids->request_id, "acp_replay_invalid: after_sequence required");
            co_return;
        }
        // Both or neither: a result id without its generation is refused, and with neither the
        // replay runs without an identity to compare.
        if (result_id.has_value() != generation.has_value()) {
            send_error_reply(
                outbox, action, ids->request_id, "acp_replay_invalid: result_id and generation required together");
            co_return;
        }
        std::optional<ReplayIdentity> identity;
        if (result_id)
            identity = ReplayIdentity { *result_id, *generation };
        // Captures copies and a share of the journal, because the step runs on a pool thread
        // rather than in this coroutine.
        auto replay
            = [journal = *journal, agent = ids->agent, conversation = ids->conversation, turn = *turn, identity,
                  after = *after] { return replay_turn_events(*journal, agent, conversation, turn, identity, after); };
        body = co_await journal_step(*service, std::move(replay));
    } else {
        auto query = [journal = *journal, query = TurnStateQuery { ids->agent, ids->conversation, turn, is_claim }] {
            return query_turn_state(*journal, query);
        };
        body = co_await journal_step(*service, std::move(query));
    }
    if (!body) {
        send_error_reply(outbox, action, ids->request_id, body.error());
        co_return;
    }
    Value reply = std::move(*body);
    // Written after the body is taken over, so the request's own ids replace members of the same
    // name in it.
    reply["action"] = action;
    reply["request_id"] = ids->request_id;
    reply["agent"] = ids->agent;
    reply["conversation_id"] = ids->conversation;
    send_reply(outbox, reply);
}

boost::asio::awaitable<void> handle_acp_turn_ack(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_turn_ack";
    auto ids = acp_request_ids(outbox, action, message);
    if (!ids)
        co_return;
    auto const turn = json_string_field(message, "turn_id");
    auto const result_id = json_string_field(message, "result_id");
    auto const generation = json_unsigned_field(message, "generation");
    if (!turn || !result_id || !generation) {
        // Names the first missing member in this order: a request without turn_id and generation
        // is told about "turn_id" only.
        std::string_view const missing = !turn ? "turn_id" : !result_id ? "result_id" : "generation";
        send_error_reply(
            outbox, action, ids->request_id, "acp_turn_identity_invalid: ACK needs " + std::string(missing));
        co_return;
    }
    auto journal = co_await open_journal_or_reply(service, context, outbox, action, ids->request_id);
    if (!journal)
        co_return;
    // The dereferences are covered by the check above, which has already returned when a member is
    // missing.
    auto acknowledge = [journal = *journal,
                           request = TurnAckRequest { ids->agent, ids->conversation, *turn, *result_id, *generation }] {
        return acknowledge_turn(*journal, request);
    };
    auto body = co_await journal_step(*service, std::move(acknowledge));
    if (!body) {
        send_error_reply(outbox, action, ids->request_id, body.error());
        co_return;
    }
    Value reply = std::move(*body);
    reply["action"] = action;
    reply["request_id"] = ids->request_id;
    send_reply(outbox, reply);
}

#pragma GCC diagnostic pop

}
