/*
 * Turns one request from the cloud into a streamed chat and a log record. The handler reads the
 * request, waits for the inference slot, takes the current configuration, finds the model file on
 * the blocking pool and then runs the chat on the transfer pool. There a forwarder turns each
 * stream event into message text and queues it in batches. A successful chat ends with the
 * forwarder's completion message, while refusals and failures are answered by the handler itself.
 * The permit lives in the handler's frame, so the slot stays taken until the handler ends.
 */
#include "edge-core/ws/inference.h"

#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/json/json_writer.h"
#include "edge-core/llama/llama_chat.h"
#include "edge-core/llama/local_inference.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/ws/edge_host.h"

#include <chrono>
#include <string_view>
#include <vector>

namespace zarn::edge {

namespace {

using common::json::Value;

constexpr std::uint32_t DEFAULT_MAX_TOKENS = 512;

Value result_message(std::string const& request_id)
{
    return Value { { "action", "inference_result" }, { "request_id", request_id } };
}

// Ends a request with an error message that has no "done" member. Refusals pass no code; a failed
// chat passes the one it was given, and without a code the member is left out.
void final_reply(Outbox const& outbox, std::string const& request_id, std::string const& error,
    std::optional<std::string> const& code)
{
    Value reply = result_message(request_id);
    reply["error"] = error;
    if (code)
        reply["error_code"] = *code;
    outbox_push(outbox, json_to_ws_text(reply));
}

// "max_tokens": a non-negative integer, clamped to u32; anything else gives the default.
std::uint32_t read_max_tokens(Value const& request)
{
    auto const found = request.find("max_tokens");
    if (found == request.end())
        return DEFAULT_MAX_TOKENS;
    // Unsigned values are tested first because those above the signed 64-bit range could not be
    // read as int64. So 5000000000 becomes 4294967295 and 0 stays 0, while -1 and 512.0 both give
    // 512.
    if (found->is_number_unsigned())
        return clamp_to_u32(found->get<std::uint64_t>());
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return clamp_to_u32(static_cast<std::uint64_t>(found->get<std::int64_t>()));
    return DEFAULT_MAX_TOKENS;
}

// The sink of the chat. Each piece becomes its message text at once, written straight from the
// piece (the same compact text as the message's JSON value would give, without building one), and
// the messages of one read of the answer go into the outbox together (flush), so that the writer
// wakes once per read of the answer instead of once per piece. A read that brings one token, as a
// model's generation does, is still handed on as soon as it was read. Tool calls are kept for the
// completion message.
struct StreamForwarder {
    StreamForwarder(Outbox outbox_, std::string const& request_id)
        : outbox(std::move(outbox_))
        , prefix(R"({"action":"inference_result","request_id":)")
    {
        // The id is escaped once here and the object is left open, so every later message only
        // copies this text, adds its members and closes the brace.
        common::json::append_string(prefix, request_id);
    }

    // Only gathers: nothing reaches the outbox before flush. A tool call queues no message of its
    // own, and an event that is none of the three kinds tested is taken as the end of the answer.
    void operator()(LlamaStreamEvent const& event)
    {
        if (auto const* answer = std::get_if<LlamaAnswerText>(&event)) {
            pending.push_back(message_with(R"(,"delta":)", answer->text));
        } else if (auto const* reasoning = std::get_if<LlamaReasoningText>(&event)) {
            pending.push_back(message_with(R"(,"thinking_delta":)", reasoning->text));
        } else if (auto const* call = std::get_if<LlamaToolCall>(&event)) {
            tool_calls.push_back(
                Value { { "id", call->id }, { "name", call->name }, { "arguments", call->arguments } });
        } else {
            std::string text = prefix;
            text += R"(,"done":true)";
            // Without tool calls the member is left out, giving
            // {"action":"inference_result","request_id":"r1","done":true} for the id r1.
            if (!tool_calls.empty()) {
                text += R"(,"tool_calls":)";
                common::json::append(text, tool_calls);
            }
            text += '}';
            pending.push_back(std::move(text));
        }
    }

    void flush()
    {
        if (!pending.empty())
            outbox_push_all_blocking(outbox, pending);
    }

    // The prefix, then `member` (its name, after a comma) with `value` as a JSON string.
    std::string message_with(std::string_view member, std::string const& value) const
    {
        std::string text;
        // The 3 covers the two quotes and the closing brace: the value hi adds "hi"} to the text,
        // which is 2 + 3 characters. Escaped characters need more room, and the string then grows
        // by itself.
        text.reserve(prefix.size() + member.size() + value.size() + 3);
        text += prefix;
        text += member;
        common::json::append_string(text, value);
        text += '}';
        return text;
    }

    Outbox outbox;
    // The start of every message: {"action":"inference_result","request_id":"..."
    std::string prefix;
    Value tool_calls = Value::array();
    // The messages of the read in progress.
    std::vector<std::string> pending;
};

}

std::expected<InferenceOutcome, InferenceTaskError> stream_chat_to_outbox(LlamaServerSlot& slot,
    LlamaLaunchSettings const& settings, LlamaChatRequest const& chat, Outbox const& outbox,
    std::string const& request_id)
{
    StreamForwarder forwarder(outbox, request_id);
    // Both callbacks refer to the one forwarder, so flush sends the very messages the sink
    // gathered. They must not be called after this function returns, as the forwarder is a local.
    LlamaEventSink sink = [&forwarder](LlamaStreamEvent const& event) { forwarder(event); };
    auto result = llama_chat_stream(slot, settings, chat, sink, [&forwarder] { forwarder.flush(); });
    // Sends what was gathered after the last flush callback, also when the chat failed, so that
    // the caller's error message comes after the pieces already produced.
    forwarder.flush();
    return result;
}

// g++ 12 reports a false -Wmismatched-new-delete on this coroutine's frame (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<void> handle_inference_request(
    std::shared_ptr<InferenceRequestServices const> services, WsHandlerContext context, Outbox outbox, Value request)
{
    auto const id_member = request.find("request_id");
    // Without an id no answer could be matched to its request, so this check comes before the slot
    // is asked for.
    if (id_member == request.end() || !id_member->is_string())
        co_return;
    std::string const request_id = id_member->get<std::string>();

    // A member of the wrong type is treated like a missing one: the chat keeps its default for
    // that field and the request goes on.
    LlamaChatRequest chat;
    if (auto const messages = request.find("messages"); messages != request.end() && messages->is_array())
        chat.messages = *messages;
    if (auto const tools = request.find("tools"); tools != request.end() && tools->is_array())
        chat.tools = *tools;
    chat.max_tokens = read_max_tokens(request);
    if (auto const thinking = request.find("enable_thinking"); thinking != request.end() && thinking->is_boolean())
        chat.enable_thinking = thinking->get<bool>();
    std::optional<std::string> conversation_id;
    if (auto const conversation = request.find("conversation_id");
        conversation != request.end() && conversation->is_string())
        conversation_id = conversation->get<std::string>();
    auto local = services->local;

    auto permit = co_await local->inference_slot.acquire();
    if (!permit) {
        final_reply(outbox, request_id, permit.error(), std::nullopt);
        co_return;
    }
    // Read after the wait for the slot, so a request that queued uses the configuration in force
    // when its turn comes. The copy then serves the path lookup, the options and the log record
    // alike, even if the settings change during the chat.
    auto const config = local->config.copy();
    if (!config) {
        final_reply(outbox, request_id, "edge inference not configured", std::nullopt);
        co_return;
    }
    auto resolve = [local, data_dir = context.data_dir, model = config->model] {
        return resolve_edge_model_path(data_dir, local->catalog, model);
    };
    auto resolved = co_await common::async::spawn_blocking(services->blocking_executor, std::move(resolve));
    // A lookup task that failed and a lookup that found no file get the same reply.
    if (!resolved || !*resolved) {
        final_reply(outbox, request_id, "edge model not downloaded", std::nullopt);
        co_return;
    }
    chat.model_path = (*resolved)->string();
    chat.options = config->opts;
    if (context.host)
        context.host->inference_started();

    // These are taken now because the chat is moved into the closure below, and the log record is
    // built only after it has run.
    std::size_t const message_count = chat.messages.size();
    std::size_t const tool_count = chat.tools ? chat.tools->size() : 0;
    std::uint32_t const max_tokens = chat.max_tokens;
    // The clock starts after the slot wait and the file lookup, so neither counts in the logged
    // duration; a wait for a free transfer thread does.
    auto const started = std::chrono::steady_clock::now();
    // The closure holds its own copies and a share of the services, so the chat on the other
    // thread does not depend on this coroutine's frame.
    auto run = [local, chat = std::move(chat), outbox, request_id] {
        return stream_chat_to_outbox(local->server_slot, local->launch, chat, outbox, request_id);
    };
    auto ran = co_await common::async::spawn_blocking(services->transfer_executor, std::move(run));
    auto const elapsed = std::chrono::steady_clock::now() - started;

    Value record = Value::object();
    record["source"] = "backend";
    record["model"] = config->model;
    record["messageCount"] = message_count;
    record["toolCount"] = tool_count;
    record["maxTokens"] = max_tokens;
    record["ctxSize"] = config->opts.ctx_size;
    record["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (conversation_id)
        record["conversationId"] = *conversation_id;
    // The outer result tells whether the task ran, the inner one whether the chat succeeded.
    // Success sends nothing here, since the completion message was already queued by the
    // forwarder.
    if (ran && *ran) {
        auto const& outcome = **ran;
        record["status"] = "ok";
        record["toolsCalled"] = outcome.tool_calls;
        if (outcome.usage.prompt_tokens)
            record["promptTokens"] = *outcome.usage.prompt_tokens;
        if (outcome.usage.completion_tokens)
            record["completionTokens"] = *outcome.usage.completion_tokens;
    } else {
        std::string text;
        std::optional<std::string> code;
        // A task that failed outright has only a text; a chat that returned an error may also
        // bring a code for the reply. The code goes to the cloud but not into the record.
        if (!ran) {
            text = common::task_failure_text("inference", common::TaskFailureWording::Failed, ran.error());
        } else {
            text = ran->error().text;
            code = ran->error().code;
        }
        final_reply(outbox, request_id, text, code);
        record["status"] = "error";
        record["error"] = text;
    }
    // Written before the host is told, because the record is moved into that call.
    append_log_line(context.data_dir, "inference", record);
    if (context.host)
        context.host->inference_log(std::move(record));
}

#pragma GCC diagnostic pop

WsHandlerTable::ContextOutboxTask inference_request_handler(std::shared_ptr<InferenceRequestServices const> services)
{
    // The lambda is a plain function that passes the services by value into the coroutine, so a
    // running request keeps its own share and does not rely on the lambda staying alive.
    return [services](WsHandlerContext context, Outbox outbox, Value request) {
        return handle_inference_request(services, std::move(context), std::move(outbox), std::move(request));
    };
}

}
