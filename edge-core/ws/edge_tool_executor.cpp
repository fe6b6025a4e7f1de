/*
 * Answers one tool call by picking one of three roads from the name: the screenshot, a secret
 * tool, or a local server found through the shared route table. The two built-in roads hand back
 * either a value or an error text, which one helper turns into a result and logs. The local road
 * does its own logging, because it alone knows the text to record. The start time is taken once at
 * the top and passed down, so a logged duration covers every wait on the way.
 */
#include "edge-core/ws/edge_tool_executor.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/text/base64.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/mcp/tool_arguments.h"
#include "edge-core/ws/edge_secret_tools.h"
#include "edge-core/ws/edge_tool_catalogue.h"

#include <cstdint>
#include <expected>
#include <functional>

namespace zarn::edge {

namespace asio = boost::asio;
using common::json::Value;

namespace {

using ToolOutcome = std::expected<Value, std::string>;

// A call with "name": 7 is not rejected here: it continues with an empty name and fails, if at
// all, at the later lookup.
std::string tool_name_of(Value const& params)
{
    if (!params.is_object())
        return {};
    auto found = params.find("name");
    if (found == params.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

// Moved out, not copied: the arguments may be large.
Value take_tool_arguments(Value& params)
{
    if (!params.is_object())
        return Value::object();
    auto found = params.find("arguments");
    // Only a missing member becomes {}; an explicit "arguments": null is passed on as null.
    if (found == params.end())
        return Value::object();
    return std::move(*found);
}

// The local tool's road; its own result is logged here, since its "isError" text is the log's.
asio::awaitable<Value> call_local_tool(std::shared_ptr<EdgeToolServices> services, WsHandlerContext context,
    std::string name, Value arguments, std::chrono::steady_clock::time_point started)
{
    auto server = services->tool_routes.server_for(name);
    if (!server) {
        // The listing is awaited for its side effect on the route table, and its result is
        // dropped. It runs at most once per call, so a name that no server offers costs one
        // listing and then fails.
        auto refreshing = edge_mcp_tools_list(services);
        co_await std::move(refreshing);
        server = services->tool_routes.server_for(name);
    }
    if (!server) {
        log_edge_tool_call(context, name, started, std::string("unknown tool"));
        co_return tool_error_result("unknown tool: " + name);
    }
    // This has to come before the arguments are moved into the closure below, and before any
    // permit is asked for.
    if (auto refused = mcp::reject_secret_references(arguments); !refused) {
        log_edge_tool_call(context, name, started, refused.error());
        co_return tool_error_result(refused.error());
    }
    // The closure owns all it needs, since the started call may outlive this coroutine. The name
    // is copied because the log lines below still use it, while the arguments are moved. Its
    // captures are moved out when it runs, so it can be invoked only once.
    std::function<common::async::JoinHandle<std::expected<mcp::McpToolCallOutput, std::string>>(
        mcp::LocalOperationTicket)>
        spawning = [servers = services->servers, server = *server, name, arguments = std::move(arguments)](
                       mcp::LocalOperationTicket ticket) mutable {
            return mcp::spawn_local_tool_call(
                servers, std::move(server), std::move(name), std::move(arguments), std::move(ticket));
        };
    auto running = mcp::run_gated_operation<mcp::McpToolCallOutput>(services->servers->gate(), std::move(spawning));
    auto called = co_await std::move(running);
    if (!called) {
        log_edge_tool_call(context, name, started, called.error());
        co_return tool_error_result(called.error());
    }
    std::optional<std::string> error;
    // A tool that reports its own failure still returns its content to the caller unchanged; this
    // text is for the log alone. If the joined text is empty, the log says "error", so a failure
    // never leaves an empty reason.
    if (called->is_error) {
        std::string text = mcp::join_tool_result_text(called->content);
        error = text.empty() ? std::string("error") : std::move(text);
    }
    log_edge_tool_call(context, name, started, error);
    co_return Value { { "content", std::move(called->content) }, { "isError", called->is_error } };
}

asio::awaitable<ToolOutcome> take_screenshot(std::shared_ptr<EdgeToolServices> services, WsHandlerContext context)
{
    // Consent comes first, so a machine without it gives the same refusal whatever the gate's
    // state.
    if (!services->screenshot_consent.is_given())
        co_return std::unexpected(std::string(screenshot_not_enabled));
    auto guard = services->servers->gate().acquire_output_gate();
    if (!guard)
        co_return std::unexpected(std::move(guard).error());
    // The guard goes with the capture and is let go as soon as the capture returns, before the
    // image is encoded; a capture whose request was abandoned still runs to its end.
    auto capture = [host = context.host, guard = std::move(*guard)]() mutable {
        auto bytes = host->capture_screenshot();
        guard.unlock();
        return bytes;
    };
    auto captured
        = co_await common::async::spawn_blocking(services->servers->runtime().blocking_executor(), std::move(capture));
    // There are two layers to unwrap: the outer one says whether the blocking task ran, the inner
    // one whether the host could capture. Only when both hold are there bytes to encode.
    if (!captured)
        co_return std::unexpected("screenshot task failed: " + captured.error().to_string());
    if (!*captured)
        co_return std::unexpected(std::move(*captured).error());
    auto const& bytes = **captured;
    std::string data
        = common::text::base64_encode(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    Value image { { "type", "image" }, { "data", std::move(data) }, { "mimeType", "image/png" } };
    co_return Value { { "content", Value::array({ std::move(image) }) }, { "isError", false } };
}

// A built-in tool's outcome as its result, logged.
Value finish_builtin_call(WsHandlerContext const& context, std::string const& name,
    std::chrono::steady_clock::time_point started, ToolOutcome outcome)
{
    if (!outcome) {
        log_edge_tool_call(context, name, started, outcome.error());
        return tool_error_result(outcome.error());
    }
    // The object check comes first because the member lookup needs an object. A built-in result
    // that carries isError is logged with a fixed text instead of its own content, yet returned as
    // it is.
    bool const is_error = outcome->is_object() && outcome->value("isError", false);
    log_edge_tool_call(context, name, started,
        is_error ? std::optional<std::string>("operation returned an unsuccessful status") : std::nullopt);
    return std::move(*outcome);
}

}

Value tool_error_result(std::string_view message)
{
    Value item { { "type", "text" }, { "text", message } };
    return Value { { "content", Value::array({ std::move(item) }) }, { "isError", true } };
}

void log_edge_tool_call(WsHandlerContext const& context, std::string const& tool,
    std::chrono::steady_clock::time_point started, std::optional<std::string> const& error)
{
    auto const elapsed = std::chrono::steady_clock::now() - started;
    // The cast drops fractions, so 1,999 microseconds are logged as 1. A negative count is raised
    // to 0 before the unsigned cast, which would otherwise turn -1 into 18446744073709551615.
    auto const milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    Value record = Value::object();
    record["tool"] = tool;
    record["durationMs"] = static_cast<std::uint64_t>(milliseconds < 0 ? 0 : milliseconds);
    record["status"] = error ? "error" : "ok";
    if (error)
        record["error"] = *error;
    // The log line is written first, because the record is moved into the host afterwards.
    append_log_line(context.data_dir, "tool", record);
    if (context.host)
        context.host->tool_call(std::move(record));
}

asio::awaitable<Value> execute_edge_tool(
    std::shared_ptr<EdgeToolServices> services, WsHandlerContext context, Value params)
{
    std::string name = tool_name_of(params);
    Value arguments = take_tool_arguments(params);
    auto const started = std::chrono::steady_clock::now();

    if (name == screenshot_tool_name) {
        auto capturing = take_screenshot(services, context);
        auto outcome = co_await std::move(capturing);
        co_return finish_builtin_call(context, name, started, std::move(outcome));
    }
    if (is_secret_tool(name)) {
        auto running = run_secret_tool(services, context, name, std::move(arguments));
        auto outcome = co_await std::move(running);
        co_return finish_builtin_call(context, name, started, std::move(outcome));
    }
    // This is the last use of the name, so it can be moved; the two roads above keep it for their
    // log line.
    auto calling = call_local_tool(std::move(services), context, std::move(name), std::move(arguments), started);
    auto result = co_await std::move(calling);
    co_return result;
}

}
