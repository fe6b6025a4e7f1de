// The bodies of the commands, plugged in by name. Start-up builds one CommandBodies, registers
// every body that this build has, in one place, and hands it to the Dispatcher:
//
//     CommandBodies bodies;
//     TRY(bodies.set_sync("keychain_get", [&store](CommandRequest& request) {
//         return keychain_get(store, request.args.get<std::string>("key"));
//     }));
//     TRY(bodies.set_async("open_path", [opener](CommandRequest request) {
//         return open_path(opener, std::move(request)); // a coroutine taking its inputs by value
//     }));
//
// A command whose body is not registered still reads its arguments and then answers
// placeholder_error(): "{command}: not available in this build yet".
//
// A synchronous body runs on the UI thread inside the dispatcher and must do only short local work.
// An asynchronous body returns the coroutine that the command's task awaits; the dispatcher keeps a
// copy of the callable alive for the whole task, but the coroutine should still take its inputs by
// value (executor.h). Bodies report failures as error texts; an exception that escapes a body is
// a bug, which the dispatcher reports as "command {command} panicked: {what}".
//
// Registration happens before the dispatcher exists and is single-threaded; afterwards the object
// is only read, from any thread.
#pragma once

#include "desktop/dispatcher/command_request.h"
#include "desktop/dispatcher/command_table.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::desktop {

using SyncCommandBody = std::function<CommandResult(CommandRequest&)>;
using AsyncCommandBody = std::function<boost::asio::awaitable<CommandResult>(CommandRequest)>;

// "{command}: not available in this build yet".
std::string placeholder_error(std::string_view command);

class CommandBodies {
public:
    // Registers the body of a synchronous (set_sync) or asynchronous (set_async) command. Fails
    // when no command has that name, when the command is of the other kind, when the body is
    // empty, or when the command already has a body.
    std::expected<void, std::string> set_sync(std::string_view command, SyncCommandBody body);
    std::expected<void, std::string> set_async(std::string_view command, AsyncCommandBody body);

    // The registered body, or nullptr when the command has none (or is of the other kind).
    SyncCommandBody const* sync_body(CommandSpec const& spec) const;
    AsyncCommandBody const* async_body(CommandSpec const& spec) const;

    // Names of the commands without a body, in table order.
    std::vector<std::string_view> unregistered() const;

private:
    std::expected<CommandSpec const*, std::string> slot_for(std::string_view command, CommandKind kind) const;

    // Indexed by command_index(); only the member matching the command's kind is ever set.
    std::array<SyncCommandBody, command_count> sync_bodies_;
    std::array<AsyncCommandBody, command_count> async_bodies_;
};

}
