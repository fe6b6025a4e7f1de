#include "desktop/dispatcher/dispatcher.h"

#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"

#include <fmt/core.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace zarn::desktop {

namespace {

using platform::shell::InvokeCall;

common::logging::Logger const& dispatcher_log()
{
    static auto& log = common::logging::logger("zarn_desktop_lib::dispatcher");
    return log;
}

// The rejection of a call whose body threw. The exception's text goes to the page only: it may
// quote what the body was working on, which must not reach the log.
std::string panic_text(std::string_view command, std::exception_ptr error)
{
    ZARN_LOG_ERROR(dispatcher_log(), "command {} panicked", command);
    try {
        std::rethrow_exception(std::move(error));
    } catch (std::exception const& failure) {
        return fmt::format("command {} panicked: {}", command, failure.what());
    } catch (...) {
        return fmt::format("command {} panicked", command);
    }
}

void settle(InvokeCall& call, std::string_view command, CommandResult result)
{
    if (!call.responder)
        return;
    try {
        if (result)
            call.responder->resolve(std::move(*result));
        else
            call.responder->reject(common::json::Value(std::move(result).error()));
    } catch (...) {
        // The transport could not take the outcome; nothing is left to report it to.
        ZARN_LOG_ERROR(dispatcher_log(), "command {}: the call could not be settled", command);
    }
}

CommandRequest make_request(CommandSpec const& spec, InvokeCall& call, CommandArgs args, DispatchContext context)
{
    return CommandRequest {
        .command = spec.name,
        .window_label = call.window_label,
        .args = std::move(args),
        .channels = call.channels,
        .context = context,
    };
}

// The task of one asynchronous call. Everything it uses is its own: the call, a copy of the body
// (empty when none is registered) and the context.
boost::asio::awaitable<void> run_async_command(
    std::shared_ptr<InvokeCall> call, CommandSpec const* spec, AsyncCommandBody body, DispatchContext context)
{
    std::optional<CommandResult> outcome;
    try {
        auto args = read_command_args(*spec, call->payload, *call->channels, call->duplicate_members);
        if (!args) {
            outcome.emplace(std::unexpected(std::move(args).error()));
        } else if (!body) {
            outcome.emplace(std::unexpected(placeholder_error(spec->name)));
        } else {
            CommandRequest request = make_request(*spec, *call, std::move(*args), context);
            CommandResult result = co_await body(std::move(request));
            outcome.emplace(std::move(result));
        }
    } catch (...) {
        outcome.emplace(std::unexpected(panic_text(spec->name, std::current_exception())));
    }
    settle(*call, spec->name, std::move(*outcome));
}

}

Dispatcher::Dispatcher(DispatchContext context, CommandBodies bodies)
    : context_(context)
    , bodies_(std::move(bodies))
{
}

bool Dispatcher::invoke_handler(InvokeCall&& call)
{
    CommandSpec const* spec = find_command(call.command);
    if (spec == nullptr)
        return false;
    if (spec->kind == CommandKind::Sync)
        run_sync(*spec, call);
    else
        start_async(*spec, std::move(call));
    return true;
}

void Dispatcher::run_sync(CommandSpec const& spec, InvokeCall& call) const
{
    std::optional<CommandResult> outcome;
    try {
        auto args = read_command_args(spec, call.payload, *call.channels, call.duplicate_members);
        if (!args) {
            outcome.emplace(std::unexpected(std::move(args).error()));
        } else if (SyncCommandBody const* body = bodies_.sync_body(spec)) {
            CommandRequest request = make_request(spec, call, std::move(*args), context_);
            outcome.emplace((*body)(request));
        } else {
            outcome.emplace(std::unexpected(placeholder_error(spec.name)));
        }
    } catch (...) {
        outcome.emplace(std::unexpected(panic_text(spec.name, std::current_exception())));
    }
    settle(call, spec.name, std::move(*outcome));
}

void Dispatcher::start_async(CommandSpec const& spec, InvokeCall&& call) const
{
    // Shared with this frame so that the call can still be rejected if the task cannot be started
    // (an allocation failure); until it is moved, the caller's object is the one to settle.
    std::shared_ptr<InvokeCall> owned;
    try {
        owned = std::make_shared<InvokeCall>(std::move(call));
        AsyncCommandBody body;
        if (AsyncCommandBody const* registered = bodies_.async_body(spec))
            body = *registered;
        auto task = run_async_command(owned, &spec, std::move(body), context_);
        common::async::spawn(context_.runtime.executor(), std::move(task)).detach();
    } catch (...) {
        settle(owned ? *owned : call, spec.name, std::unexpected(panic_text(spec.name, std::current_exception())));
    }
}

}
