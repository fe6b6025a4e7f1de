#include "edge-core/ws/ws_router.h"

#include "common/async/join_handle.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>
#include <variant>

namespace zarn::edge {

namespace {

using common::json::Value;
using Table = WsHandlerTable;

// The handler slot of a routed type; the slot's type says what its task receives.
using RouteSlot = std::variant<Table::UrlTask Table::*, Table::ContextOutboxTask Table::*, Table::ContextTask Table::*,
    Table::OutboxTask Table::*, Table::MessageTask Table::*, Table::InPlace Table::*>;

struct Route {
    std::string_view type;
    RouteSlot slot;
};

constexpr std::array routes {
    Route { "cookbook_request", &Table::handle_cookbook_request },
    Route { "inference_request", &Table::handle_inference_request },
    Route { "acp_request", &Table::handle_acp_request },
    Route { "acp_cancel", &Table::handle_acp_cancel },
    Route { "acp_permission_response", &Table::handle_acp_permission_response },
    Route { "acp_list", &Table::handle_acp_list },
    Route { "acp_profile", &Table::handle_acp_profile },
    Route { "acp_catalog", &Table::handle_acp_catalog },
    Route { "acp_install", &Table::handle_acp_install },
    Route { "acp_uninstall", &Table::handle_acp_uninstall },
    Route { "acp_edit", &Table::handle_acp_edit },
    Route { "acp_enable", &Table::handle_acp_enable },
    Route { "acp_update", &Table::handle_acp_update },
    Route { "acp_session_open", &Table::handle_acp_session_open },
    Route { "acp_session_close", &Table::handle_acp_session_close },
    Route { "acp_config_get", &Table::handle_acp_config_get },
    Route { "acp_config_set", &Table::handle_acp_config_set },
    Route { "acp_config_options", &Table::handle_acp_config_options },
    Route { "acp_turn_ack", &Table::handle_acp_turn_ack },
    Route { "acp_turn_state", &Table::handle_acp_turn_state },
};

constexpr std::array realtime_types {
    std::string_view("input_audio_buffer.append"),
    std::string_view("input_audio_buffer.commit"),
    std::string_view("input_audio_buffer.clear"),
    std::string_view("transcription_session.update"),
};

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The body of a handler's detached task. An exception that escapes the handler ends the task, as a
// detached task's would. co_spawn queues the end of a task that never waited as a step of its own,
// so that no task ends inside the call that started it; on a runtime of several workers that step
// wakes another worker for nothing. These tasks' end does nothing, so the closing dispatch, which
// counts as a wait but runs at once on the task's own strand, lets a task that never waited end in
// place, inside the routing of its message.
boost::asio::awaitable<void> run_detached(boost::asio::awaitable<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    co_await boost::asio::dispatch(boost::asio::use_awaitable);
}

// Starts a handler's task on a strand of its own and lets it run. Nobody joins or aborts these
// tasks, so they go without a join handle's control block and result channel, which would cost two
// shared allocations and a locked hand-over for every routed message. The task starts at once,
// inside the routing of its message, and runs up to its first wait before the reading task asks for
// the next frame: a handler that answers at once thus queues its answer (and starts its write, see
// outbox.h) and ends without a pass through the runtime's queue. The strand is a continuation
// strand, so that the steps of a task that waited follow on the thread that resumes it.
void start_detached(common::async::Executor const& executor, boost::asio::awaitable<void> task)
{
    boost::asio::co_spawn(common::async::detail::make_continuation_task_strand(executor), run_detached(std::move(task)),
        [](std::exception_ptr) {});
}

Value too_many_mcp_requests(Value const& id)
{
    Value error = Value::object();
    error["code"] = -32000;
    error["message"] = "too many active MCP requests";
    Value payload = Value::object();
    payload["jsonrpc"] = "2.0";
    payload["id"] = id;
    payload["error"] = std::move(error);
    Value reply = Value::object();
    reply["action"] = "mcp";
    reply["payload"] = std::move(payload);
    return reply;
}

McpAbortHandle spawn_mcp_request(
    WsRouter const& router, McpRequestTable& table, WsHandlerContext context, Value request, Outbox outbox)
{
    boost::asio::awaitable<void> work = router.handlers->dispatch_edge_mcp_request
        ? router.handlers->dispatch_edge_mcp_request(std::move(context), std::move(request), std::move(outbox))
        : answer_mcp_method_not_found(std::move(request), std::move(outbox));
    // The reading task goes back to waiting for its next frame once this one is routed, so the
    // request takes over its thread instead of waking another worker to start.
    auto task = std::make_shared<common::async::JoinHandle<void>>(
        common::async::spawn_continuation(router.executor, std::move(work)));
    table.add_task(task);
    return task;
}

// Takes the payload out of `message` rather than copying it: a tool's arguments may be large.
void mcp_intake(WsRouter const& router, WsHandlerContext const& context, Outbox const& outbox, Value& message,
    McpRequestTable& table)
{
    Value payload(nullptr);
    if (auto found = message.find("payload"); found != message.end())
        payload = std::move(*found);
    table.take_finished_tasks();
    table.prune_finished_mcp_requests();

    if (payload.is_object()) {
        auto method = payload.find("method");
        if (method != payload.end() && method->is_string() && *method == "notifications/cancelled") {
            Value const* request_id = nullptr;
            if (auto params = payload.find("params"); params != payload.end() && params->is_object()) {
                if (auto found = params->find("requestId"); found != params->end())
                    request_id = &*found;
            }
            if (auto key = mcp_request_key(request_id)) {
                if (auto handle = table.remove_active_mcp_request(*key))
                    (*handle)->abort();
            }
            return;
        }
    }

    Value const* id = nullptr;
    if (payload.is_object()) {
        if (auto found = payload.find("id"); found != payload.end())
            id = &*found;
    }
    auto key = mcp_request_key(id);
    if (!key || table.has_active_mcp_request(*key))
        return;
    if (table.task_count() < MCP_ACTIVE_LIMIT) {
        auto handle = spawn_mcp_request(router, table, clone_ws_handler_context(context), std::move(payload), outbox);
        table.insert_active_mcp_request(std::move(*key), std::move(handle));
        return;
    }
    outbox_push(outbox, json_to_ws_text(too_many_mcp_requests(*id)));
}

}

boost::asio::awaitable<void> answer_mcp_method_not_found(Value request, Outbox outbox)
{
    std::string method;
    if (auto found = request.find("method"); found != request.end() && found->is_string())
        method = found->get<std::string>();
    Value error = Value::object();
    error["code"] = -32601;
    error["message"] = "Method not found: " + method;
    Value payload = Value::object();
    payload["jsonrpc"] = "2.0";
    payload["id"] = request["id"];
    payload["error"] = std::move(error);
    Value reply = Value::object();
    reply["action"] = "mcp";
    reply["payload"] = std::move(payload);
    outbox_push(outbox, json_to_ws_text(reply));
    co_return;
}

void route_ws_message(WsRouter const& router, WsHandlerContext const& context, Outbox const& outbox,
    std::string_view text, McpRequestTable& mcp_requests, std::string_view ws_url)
{
    auto parsed = common::json::parse(text);
    if (!parsed)
        return;
    Value message = std::move(*parsed);
    if (!message.is_object()) {
        context.host->ws_event(std::move(message));
        return;
    }
    auto type_member = message.find("type");
    if (type_member == message.end() || !type_member->is_string()) {
        context.host->ws_event(std::move(message));
        return;
    }
    // The message stays alive, unchanged, until its type has been matched.
    std::string_view const type = type_member->get_ref<std::string const&>();

    if (type == "mcp") {
        mcp_intake(router, context, outbox, message, mcp_requests);
        return;
    }
    if (type == "pong" || type == "init")
        return;
    for (auto realtime : realtime_types) {
        if (type == realtime) {
            context.host->realtime_transcription(std::move(message));
            return;
        }
    }

    Table const& table = *router.handlers;
    for (auto const& route : routes) {
        if (type != route.type)
            continue;
        bool const is_handled = std::visit(
            Overloaded {
                [&](Table::UrlTask Table::*slot) {
                    auto const& handler = table.*slot;
                    if (!handler)
                        return false;
                    start_detached(router.executor,
                        handler(clone_ws_handler_context(context), outbox, std::string(ws_url), std::move(message)));
                    return true;
                },
                [&](Table::ContextOutboxTask Table::*slot) {
                    auto const& handler = table.*slot;
                    if (!handler)
                        return false;
                    start_detached(
                        router.executor, handler(clone_ws_handler_context(context), outbox, std::move(message)));
                    return true;
                },
                [&](Table::ContextTask Table::*slot) {
                    auto const& handler = table.*slot;
                    if (!handler)
                        return false;
                    start_detached(router.executor, handler(clone_ws_handler_context(context), std::move(message)));
                    return true;
                },
                [&](Table::OutboxTask Table::*slot) {
                    auto const& handler = table.*slot;
                    if (!handler)
                        return false;
                    start_detached(router.executor, handler(outbox, std::move(message)));
                    return true;
                },
                [&](Table::MessageTask Table::*slot) {
                    auto const& handler = table.*slot;
                    if (!handler)
                        return false;
                    start_detached(router.executor, handler(std::move(message)));
                    return true;
                },
                [&](Table::InPlace Table::*slot) {
                    auto const& handler = table.*slot;
                    if (!handler)
                        return false;
                    handler(message);
                    return true;
                },
            },
            route.slot);
        if (!is_handled)
            context.host->ws_event(std::move(message));
        return;
    }
    context.host->ws_event(std::move(message));
}

}
