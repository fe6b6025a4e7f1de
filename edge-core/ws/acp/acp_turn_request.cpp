/*
 * Takes one prompt from the cloud through reading, admission, running and the final answer.
 * Malformed requests are answered at once; after turn_started, a failure is turned into a
 * TurnFailure instead, so the reply and log steps still follow. admit_and_start does the deciding
 * on the blocking pool: a turn already retained in the journal is replayed, a new one is counted,
 * registered, recorded and spawned. The handler then waits on the join handle, while the sink made
 * from the shared TurnRequestState passes the turn's events on.
 */
#include "edge-core/ws/acp/acp_turn_request.h"

#include "common/async/spawn_blocking.h"
#include "common/crypto/sha256.h"
#include "common/error/task_error.h"
#include "common/text/utf8.h"
#include "common/time/clock.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/acp/agent/turn_driver.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/ws/acp/acp_turn_events.h"

#include <algorithm>
#include <chrono>
#include <variant>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

constexpr std::string_view action = "acp_result";
// Compared as a whole key, unlike the "request:" prefix: a longer name that merely begins with
// this one is not reserved.
constexpr std::string_view config_probe_conversation = "zarn-edge:config-probe";

// Visitor for prompt_text_checkpoint. The plain overload wins for text; the template catches the
// other block types, so a new type gets a digest placeholder without a change here. The digest
// covers that one block's JSON, so equal blocks give equal placeholders.
struct BlockPlaceholder {
    std::string operator()(TextContent const& text) const { return text.text; }
    template <typename Block>
    std::string operator()(Block const& block) const
    {
        std::string written;
        acp_content_block_write(ContentBlock(block), written);
        return "[Attached content sha256:" + common::crypto::sha256_hex(written)
            + "; available in the native ACP session, not in this text checkpoint]";
    }
};

bool is_text_block(ContentBlock const& block)
{
    return std::holds_alternative<TextContent>(block);
}

// What the admission steps hand back: the turn's join handle, or the failure text.
using Admitted = std::expected<common::async::JoinHandle<TurnOutput>, std::string>;

// Holds its values and shared pointers itself, because the admission runs on another thread while
// the coroutine is suspended.
struct AdmissionInputs {
    std::shared_ptr<AcpService const> service;
    std::shared_ptr<AcpAgent> agent;
    std::shared_ptr<TurnRequestState> state;
    TurnConversation conversation;
    std::vector<ContentBlock> prompt;
    TurnAdmission admission;
};

// The retained turn of this request, when one exists: its status, or the conflict.
std::expected<std::optional<Value>, std::string> find_retained_admission(
    TurnJournal& journal, TurnAdmission const& admission, std::string const& payload_hash)
{
    return journal.mutate([&](JournalState& state) -> std::expected<std::optional<Value>, std::string> {
        std::uint64_t const now = journal.now_ms();
        // Pruning first, with the same time as the look-up, keeps an entry whose retention has
        // just run out from being matched.
        prune_expired_entries(state, journal.limits(), now);
        return retained_admission_status(state, admission, payload_hash, journal.limits(), now);
    });
}

// Under the agent's admission lock, on the blocking pool: match, check, register and admit.
Admitted admit_and_start(AdmissionInputs inputs)
{
    auto& agent = *inputs.agent;
    // Held until return, so counting, registering and admitting are one unit for this agent.
    // Otherwise, with a limit of 8 and 7 turns registered, two requests could both count 7 and
    // both go on.
    std::lock_guard admission_lock(agent.admission_lock);
    if (!agent.journal)
        return std::unexpected(std::string("acp_journal_open: the agent has no turn journal"));
    std::string const payload_hash = admission_payload_hash(inputs.admission);
    auto retained = find_retained_admission(*agent.journal, inputs.admission, payload_hash);
    if (!retained)
        return std::unexpected(std::move(retained).error());
    // Answered before the capability and capacity checks, so repeating a request that is already
    // retained works even when the agent is full.
    if (*retained)
        return replayed_turn_result(inputs.service->executor, std::move(**retained));
    if (auto refused = unsupported_prompt_block(inputs.prompt, agent.prompt_capabilities))
        return std::unexpected(std::move(*refused));
    // Counts handles, not conversations: one key with two turns and another with one make 3, and a
    // limit of 3 then refuses. The table's mutex is released at the end of this block, before the
    // registration is given the same table.
    if (agent.turns) {
        std::lock_guard lock(agent.turns->mutex);
        std::size_t registered = 0;
        for (auto const& [key, list] : agent.turns->turns)
            registered += list.size();
        if (registered >= inputs.service->limits.max_agent_turns)
            return std::unexpected(std::string("ACP turn admission capacity exceeded"));
    }
    auto handle = std::make_shared<TurnHandle>();
    // A local until it moves into TurnInputs: the early returns below destroy it, and a started
    // turn carries it along. The permit behaves the same way.
    TurnRegistration registration(inputs.conversation.key, handle, agent.turns, agent.environment.permissions);
    // Does not wait for a free place; holding the admission lock meanwhile would stall the agent's
    // other admissions.
    auto permit = agent.preparation_limit->try_acquire();
    if (!permit)
        return std::unexpected(std::string("ACP preparation capacity exceeded"));
    auto admitted = admit_turn(agent.journal, inputs.admission);
    if (!admitted)
        return std::unexpected(std::move(admitted).error());
    // The journal may still answer with an existing entry here, since the look-up above was a
    // separate step; it is replayed and no turn is spawned.
    if (auto* existing = std::get_if<AdmissionExisting>(&*admitted))
        return replayed_turn_result(inputs.service->executor, std::move(existing->status));
    auto& recorder = std::get<TurnRecorder>(*admitted);
    // Built before the recorder moves into the turn, because it takes the result id from it. The
    // relay and the registration share one handle.
    auto relay = std::make_shared<TurnUpdateRelay>(
        recorder.result_id(), agent.journal, make_turn_event_sink(inputs.state), handle);
    TurnInputs turn { .agent = inputs.agent,
        .conversation = std::move(inputs.conversation),
        .prompt = std::move(inputs.prompt),
        .registration = std::move(registration),
        .preparation_permit = std::move(permit),
        .recorder = std::move(recorder),
        .relay = std::move(relay) };
    return spawn_turn_task(std::move(turn));
}

// `final` must have been made from this same `output`: its kind decides which alternative std::get
// reads, and a mismatch would throw. The in-flight case reads no outcome.
Value log_entry(
    TurnRequestState& state, std::chrono::milliseconds duration, FinalTurnReply const& final, TurnOutput const& output)
{
    Value entry = Value::object();
    entry["agent"] = state.agent;
    entry["conversationId"] = state.conversation;
    // A negative duration is raised to 0 before the cast, which would otherwise wrap it to a huge
    // unsigned number.
    entry["durationMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    entry["toolCalls"] = state.tool_calls.load();
    switch (final.kind) {
    case FinalReplyKind::InFlight:
        entry["status"] = "in_flight";
        break;
    case FinalReplyKind::Error:
        entry["status"] = "error";
        entry["error"] = std::get<TurnFailure>(output.outcome).error;
        break;
    case FinalReplyKind::Ok: {
        auto const& completed = std::get<TurnCompleted>(output.outcome);
        entry["status"] = "ok";
        entry["stopReason"] = completed.stop_reason;
        if (completed.usage)
            entry["usage"] = *completed.usage;
        break;
    }
    }
    return entry;
}

}

bool is_reserved_conversation(std::string_view conversation)
{
    return conversation == config_probe_conversation || conversation.starts_with("request:");
}

std::expected<std::vector<ContentBlock>, CodedError> read_turn_prompt(Value const& message)
{
    auto const empty = CodedError { "the prompt is empty", "acp_prompt_empty" };
    auto found = message.find("prompt");
    if (found == message.end() || found->is_null())
        return std::unexpected(empty);
    std::vector<ContentBlock> blocks;
    if (found->is_string()) {
        blocks.push_back(TextContent { .text = found->get<std::string>() });
    } else if (found->is_array()) {
        for (auto const& element : *found) {
            auto block = acp_content_block_from_json(element);
            // The first unreadable block refuses the whole prompt; blocks read before it are
            // discarded.
            if (!block)
                return std::unexpected(
                    CodedError { "invalid ACP prompt blocks: " + block.error(), "acp_prompt_invalid" });
            blocks.push_back(std::move(*block));
        }
    } else {
        return std::unexpected(CodedError { "the prompt must be text or ACP blocks", "acp_prompt_invalid" });
    }
    // An empty array counts as blank too, since all_of is true for no elements. Two texts of
    // spaces are blank, but one image beside them is enough to pass, because a block that is not
    // text fails the test.
    bool const is_blank = std::all_of(blocks.begin(), blocks.end(), [](ContentBlock const& block) {
        auto const* text = std::get_if<TextContent>(&block);
        return text && common::text::trim_unicode_white_space(text->text).empty();
    });
    if (is_blank)
        return std::unexpected(empty);
    return blocks;
}

std::expected<std::optional<std::uint64_t>, CodedError> read_admission_stamp(Value const& message)
{
    // Presence is looked at apart from the values, so a request with one of the two members is
    // refused rather than taken as unstamped.
    bool const has_protocol = message.contains("admission_protocol");
    bool const has_issued = message.contains("issued_at_ms");
    if (!has_protocol && !has_issued)
        return std::nullopt;
    auto const protocol = json_unsigned_field(message, "admission_protocol");
    auto const issued = json_unsigned_field(message, "issued_at_ms");
    // Protocol 1 with 5000 gives 5000; protocol 1 with 0, or protocol 2 with 5000, falls through
    // to the refusal.
    if (protocol == 1u && issued && *issued != 0)
        return issued;
    return std::unexpected(
        CodedError { "admission protocol 1 requires the original issued_at_ms timestamp", "acp_admission_invalid" });
}

std::optional<std::string> prompt_size_refusal(std::vector<ContentBlock> const& blocks, std::size_t max_bytes)
{
    std::string written;
    acp_content_blocks_write(blocks, written);
    // Measures the written JSON, so member names, quotes and escapes count as well: a text of 10
    // bytes does not fit a limit of 10. A size equal to the limit passes.
    if (written.size() > max_bytes)
        return std::string("ACP prompt size limit exceeded");
    return std::nullopt;
}

std::string prompt_text_checkpoint(std::vector<ContentBlock> const& blocks)
{
    std::string text;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The separator goes between blocks only: "a" and "b" give "a\nb", and a single block gets
        // none.
        if (i > 0)
            text += '\n';
        text += std::visit(BlockPlaceholder {}, blocks[i]);
    }
    return text;
}

std::optional<std::string> prompt_attachment_digest(std::vector<ContentBlock> const& blocks)
{
    // A text-only prompt needs no digest, as the checkpoint holds its words in full. With one
    // other block the digest covers the whole list, so changing a text beside an image changes it
    // too.
    if (std::all_of(blocks.begin(), blocks.end(), is_text_block))
        return std::nullopt;
    std::string written;
    acp_content_blocks_write(blocks, written);
    return common::crypto::sha256_hex(written);
}

std::optional<std::string> unsupported_prompt_block(
    std::vector<ContentBlock> const& blocks, PromptCapabilities const& capabilities)
{
    auto refusal = [](std::string_view code, std::string_view what) {
        return std::string(code) + ": the ACP agent does not accept " + std::string(what);
    };
    // Block types not named here, text among them, pass whatever the capabilities say.
    for (auto const& block : blocks) {
        if (std::holds_alternative<ImageContent>(block) && !capabilities.image)
            return refusal("acp_images_unsupported", "images");
        if (std::holds_alternative<AudioContent>(block) && !capabilities.audio)
            return refusal("acp_audio_unsupported", "audio");
        if (std::holds_alternative<EmbeddedResource>(block) && !capabilities.embedded_context)
            return refusal("acp_embedded_context_unsupported", "embedded resources");
    }
    return std::nullopt;
}

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames below (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<void> handle_acp_request(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Value message)
{
    // Without a request id there is nothing to address a reply to, so the message is dropped
    // silently.
    auto request_id = json_string_field(message, "request_id");
    if (!request_id)
        co_return;
    TurnFrameRoad answers(service->link_state, *request_id);
    auto answer = [&](CodedError const& error) {
        answers.send_value(error_reply_json(action, *request_id, error.text, error.code));
    };
    auto agent_id = json_string_field(message, "agent");
    if (!agent_id) {
        answer({ "no agent id in the request", "acp_agent_missing" });
        co_return;
    }
    auto const named_conversation = json_string_field(message, "conversation_id");
    if (named_conversation && is_reserved_conversation(*named_conversation)) {
        answer({ "acp_conversation_invalid: reserved conversation id" });
        co_return;
    }
    auto prompt = read_turn_prompt(message);
    if (!prompt) {
        answer(prompt.error());
        co_return;
    }
    auto stamp = read_admission_stamp(message);
    if (!stamp) {
        answer(stamp.error());
        co_return;
    }
    auto journal = co_await open_service_journal(service, context.data_dir);
    if (!journal) {
        answer({ journal.error() });
        co_return;
    }

    // No early return from here on: later failures are collected in `failure` so that the final
    // reply, the log line and acp_log still happen.
    context.host->turn_started();
    auto const started = service->clock->steady_now();
    TurnConversation conversation;
    conversation.is_request = !named_conversation;
    // An unnamed request "r7" gets the key "request:r7", a form the reserved check refuses when
    // the cloud sends it as a conversation id. A continuation is read for named conversations
    // only.
    conversation.key = named_conversation ? *named_conversation : "request:" + *request_id;
    if (named_conversation) {
        if (auto found = message.find("continuation"); found != message.end())
            conversation.continuation = *found;
    }
    auto state
        = std::make_shared<TurnRequestState>(service->link_state, *request_id, *agent_id, conversation.key, *journal);

    // The failure is a placeholder; each path below either replaces it with the joined output or
    // sets `failure`.
    TurnOutput output { .outcome = TurnFailure {} };
    auto agent = co_await find_running_agent(*service->agents, *agent_id);
    std::optional<std::string> failure;
    if (!agent)
        failure = agent.error();
    else
        failure = prompt_size_refusal(*prompt, service->limits.max_prompt_bytes);
    if (!failure) {
        // Must be built before the next statement, which moves the prompt away. The checkpoint and
        // the digest both read it.
        TurnAdmission admission { .agent = (*agent)->id,
            .conversation = conversation.key,
            .turn = *request_id,
            .prompt = prompt_text_checkpoint(*prompt),
            .content_digest = prompt_attachment_digest(*prompt),
            .continuation = conversation.continuation,
            .issued_at_ms = *stamp,
            .generation = (*agent)->generation };
        // Mutable because admit_and_start consumes the inputs, so the step can run once only.
        auto admit = [inputs = AdmissionInputs { service, *agent, state, conversation, std::move(*prompt),
                          std::move(admission) }]() mutable { return admit_and_start(std::move(inputs)); };
        // Failure comes in two layers: the outer one means the blocking task itself failed and
        // gets the "ACP prompt task" prefix, the inner one is an admission refusal whose text is
        // passed on unchanged.
        auto admitted = co_await common::async::spawn_blocking(service->blocking_executor, std::move(admit));
        if (!admitted) {
            failure = "ACP prompt task: " + admitted.error().to_string();
        } else if (!*admitted) {
            failure = std::move(*admitted).error();
        } else {
            // The admission lock was released when admit_and_start returned, so a long turn does
            // not block other admissions while this waits.
            auto joined = co_await (*admitted)->join();
            if (joined)
                output = std::move(*joined);
            else
                failure = "ACP prompt task: " + joined.error().to_string();
        }
    }
    if (failure)
        output = TurnOutput { .outcome = TurnFailure { std::move(*failure) } };

    bool is_text_truncated = false;
    {
        // The sink writes the mark from another task, hence the lock; the block releases it before
        // the reply is built and before the next co_await.
        std::lock_guard lock(state->text_mutex);
        is_text_truncated = state->is_text_truncated;
    }
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(service->clock->steady_now() - started);
    auto final = final_turn_reply(*request_id, output, is_text_truncated);
    Value entry = log_entry(*state, elapsed, final, output);
    // Sent before the log is written, so a slow disk does not delay the answer.
    state->road.send_value(final.reply);
    // Takes its own copy of the entry, as the original is moved to the host afterwards. The
    // write's result is ignored: a failed log line does not keep the host from its entry.
    auto write_log = [data_dir = context.data_dir, entry] { append_log_line(data_dir, "acp", entry); };
    (void)co_await common::async::spawn_blocking(service->blocking_executor, std::move(write_log));
    context.host->acp_log(std::move(entry));
}

#pragma GCC diagnostic pop

}
