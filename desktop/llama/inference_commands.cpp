/*
 * Runs the page's local-inference commands against one shared set of services, held by shared_ptr
 * in the registered bodies. The configuration command finishes in place; the others pack their
 * inputs into a closure, run it on an executor of the runtime and await it. Their failures come in
 * two layers: the outer result says whether the blocking task itself finished, and the inner one,
 * where there is one, carries the error text of the inference code. The server slot and the
 * configuration in `services->local` are the state these commands share.
 */
#include "desktop/llama/inference_commands.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/json/json_value.h"
#include "common/try.h"
#include "desktop/dispatcher/command_args.h"
#include "edge-core/llama/llama_chat.h"
#include "edge-core/llama/local_inference.h"
#include "platform/page_transport/invoke.h"

namespace zarn::desktop {

namespace {

using common::task_failure_text;
using common::TaskFailureWording;
using common::json::Value;

// The options are read before anything is stored, so a bad "opts" leaves the previous
// configuration in place. Model and options are then set as one value.
CommandResult set_config(InferenceCommandServices const& services, CommandRequest& request)
{
    auto opts = server_opts_argument(request);
    if (!opts)
        return std::unexpected(std::move(opts).error());
    services.local->config.set(edge::EdgeInferenceConfig { request.args.get<std::string>("model"), std::move(*opts) });
    return Value(nullptr);
}

boost::asio::awaitable<CommandResult> unload(
    std::shared_ptr<InferenceCommandServices const> services, CommandRequest request)
{
    auto work = [local = services->local] {
        // The server goes first, then the configuration: a cloud request that gets the slot
        // afterwards finds nothing configured.
        local->server_slot.unload();
        local->config.clear();
    };
    auto done = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(work));
    // The work returns nothing, so a failed task is the one error this command can report.
    if (!done)
        co_return std::unexpected(task_failure_text("unload", TaskFailureWording::Failed, done.error()));
    co_return Value(nullptr);
}

boost::asio::awaitable<CommandResult> warmup(
    std::shared_ptr<InferenceCommandServices const> services, CommandRequest request)
{
    auto opts = server_opts_argument(request);
    if (!opts)
        co_return std::unexpected(std::move(opts).error());
    // The closure owns the id, the options and a share of the services, so nothing it uses on the
    // other thread depends on the request.
    auto work = [services, id = request.args.get<std::string>("id"),
                    opts = std::move(*opts)]() -> std::expected<void, std::string> {
        auto const data_folder = services->data_folders.roaming();
        // No data folder counts as success: the page gets null and no server is started. An id
        // that resolves to no model path ends the same way below, but malformed options have
        // already been refused by then.
        if (!data_folder)
            return {};
        auto const path = edge::resolve_edge_model_path(*data_folder, services->local->catalog, id);
        if (!path)
            return {};
        return edge::llama_warmup_task(services->local->server_slot, path->string(), opts, services->local->launch);
    };
    auto warmed = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(work));
    if (!warmed)
        co_return std::unexpected(task_failure_text("warmup", TaskFailureWording::Failed, warmed.error()));
    if (!*warmed)
        co_return std::unexpected(std::move(*warmed).error());
    co_return Value(nullptr);
}

boost::asio::awaitable<CommandResult> run(
    std::shared_ptr<InferenceCommandServices const> services, CommandRequest request)
{
    edge::LlamaChatRequest chat;
    chat.model_path = request.args.get<std::string>("modelPath");
    // Moved rather than copied, which is fine because the coroutine owns the request and nothing
    // below reads "messages" again.
    chat.messages = std::move(request.args.get<Value>("messages"));
    // A null "tools" is treated like a missing one, so `chat.tools` keeps its default.
    if (auto const* tools = request.args.find<Value>("tools"); tools != nullptr && !tools->is_null())
        chat.tools = *tools;
    chat.max_tokens = request.args.get<std::uint32_t>("maxTokens");
    auto opts = server_opts_argument(request);
    if (!opts)
        co_return std::unexpected(std::move(opts).error());
    chat.options = std::move(*opts);
    if (auto const* thinking = request.args.find<bool>("enableThinking"))
        chat.enable_thinking = *thinking;
    ChannelPtr channel = request.args.get<ChannelPtr>("onToken");

    // The sink refers to the closure's own copy of the channel; that copy lives until the chat
    // returns, whatever happens to the request.
    auto work = [local = services->local, chat = std::move(chat), channel]() -> std::expected<void, std::string> {
        // A closed channel does not stop the chat: its sends fail and are ignored.
        edge::LlamaEventSink sink = [&channel](edge::LlamaStreamEvent const& event) {
            (void)channel->send(edge::llama_stream_event_value(event));
        };
        auto streamed = edge::llama_chat_stream(local->server_slot, local->launch, chat, sink);
        if (!streamed)
            return std::unexpected(std::move(streamed).error().text);
        return {};
    };
    // The chat holds its thread until the stream ends. It and the smoke test use the transfer
    // executor, while unload and warmup use the blocking one.
    auto ran = co_await common::async::spawn_blocking(request.context.runtime.transfer_executor(), std::move(work));
    if (!ran)
        co_return std::unexpected(task_failure_text("inference", TaskFailureWording::Failed, ran.error()));
    if (!*ran)
        co_return std::unexpected(std::move(*ran).error());
    co_return Value(nullptr);
}

boost::asio::awaitable<CommandResult> smoke_test(
    std::shared_ptr<InferenceCommandServices const> services, CommandRequest request)
{
    auto work = [local = services->local, model_path = request.args.get<std::string>("modelPath"),
                    prompt = request.args.get<std::string>("prompt")] {
        // This call gets the launch settings but not the server slot, so the shared server is left
        // alone.
        return edge::llama_chat_once(local->launch, model_path, prompt);
    };
    auto answered
        = co_await common::async::spawn_blocking(request.context.runtime.transfer_executor(), std::move(work));
    if (!answered)
        co_return std::unexpected(task_failure_text("inference", TaskFailureWording::Failed, answered.error()));
    if (!*answered)
        co_return std::unexpected(std::move(*answered).error());
    // The first star unwraps the task's result, the second the answer text.
    co_return Value(std::move(**answered));
}

}

// The dispatcher passes "opts" on as plain JSON, so its fields are checked here, inside the
// command body. For example, {"ctxSize": 4096} alone is refused because the other two members are
// required, while null gives the defaults. The reader's message is wrapped with the key and the
// command name.
std::expected<edge::ServerOpts, std::string> server_opts_argument(CommandRequest const& request)
{
    auto const* value = request.args.find<Value>("opts");
    if (value == nullptr || value->is_null())
        return edge::server_opts_default();
    auto opts = edge::read_server_opts(*value);
    if (!opts)
        return std::unexpected(argument_error("opts", request.command, opts.error()));
    return opts;
}

// Stops at the first registration that fails and returns its error; bodies set before that are not
// removed here. The asynchronous lambdas move the request into a by-value coroutine parameter, so
// it lives in the coroutine's frame across suspension; a reference would dangle once the lambda's
// caller returned.
std::expected<void, std::string> register_inference_commands(
    CommandBodies& bodies, std::shared_ptr<InferenceCommandServices const> services)
{
    TRY(bodies.set_sync(
        "edge_inference_set_config", [services](CommandRequest& request) { return set_config(*services, request); }));
    TRY(bodies.set_async(
        "inference_unload", [services](CommandRequest request) { return unload(services, std::move(request)); }));
    TRY(bodies.set_async(
        "inference_warmup", [services](CommandRequest request) { return warmup(services, std::move(request)); }));
    TRY(bodies.set_async(
        "inference_run", [services](CommandRequest request) { return run(services, std::move(request)); }));
    TRY(bodies.set_async(
        "llama_smoke_test", [services](CommandRequest request) { return smoke_test(services, std::move(request)); }));
    return {};
}

}
