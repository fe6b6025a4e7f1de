// The output gate and the local operation permits: every local MCP operation (tool and resource
// listings, tool calls, resource reads; from the desktop commands and from the edge tool server)
// runs as a task of its own that holds one of the permits and a shared guard of the gate until it
// ends; the protected browser takes the gate exclusively for its session.
//
//     auto listed = co_await run_gated_operation<std::vector<McpToolInfo>>(executor, gate,
//         [servers](LocalOperationTicket ticket) { return spawn_local_tools_list(servers, std::move(ticket)); });
//
// Neither the permit nor the guard is waited for: with all permits taken the operation fails with
// "too many active local MCP operations", with the gate held (or asked for) exclusively with "a
// protected browser session is active" (permit first, then the gate; a refused gate gives the
// permit back). A task that ends abnormally gives "MCP operation stopped unexpectedly". The caller
// may stop waiting at any time: the task runs on and keeps its ticket until the operation ends.
//
// Threads: any thread, any task.
#pragma once

#include "common/async/async_rw_lock.h"
#include "common/async/executor.h"
#include "common/async/join_handle.h"
#include "common/async/semaphore.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::mcp {

inline constexpr std::string_view too_many_local_operations = "too many active local MCP operations";
inline constexpr std::string_view protected_browser_session_active = "a protected browser session is active";
inline constexpr std::string_view operation_stopped_unexpectedly = "MCP operation stopped unexpectedly";

// What a gated operation holds while it runs. Released with the task that owns it.
struct LocalOperationTicket {
    common::async::Semaphore::Permit permit;
    common::async::AsyncRwLock::SharedGuard guard;
};

class LocalOperationGate {
public:
    explicit LocalOperationGate(std::size_t permits);
    LocalOperationGate(LocalOperationGate const&) = delete;
    LocalOperationGate& operator=(LocalOperationGate const&) = delete;

    // A shared guard without waiting, or "a protected browser session is active".
    std::expected<common::async::AsyncRwLock::SharedGuard, std::string> acquire_output_gate();
    // A permit, then a shared guard, without waiting.
    std::expected<LocalOperationTicket, std::string> admit();

    // For the protected browser's exclusive session.
    common::async::AsyncRwLock& output_gate() { return output_gate_; }
    std::size_t available_permits() const { return permits_.available_permits(); }

private:
    common::async::AsyncRwLock output_gate_;
    common::async::Semaphore permits_;
};

// Admits one operation, starts it through `spawn_operation` (which gives the operation's task,
// holding the ticket) and waits for the task's outcome.
template <typename T>
boost::asio::awaitable<std::expected<T, std::string>> run_gated_operation(LocalOperationGate& gate,
    std::function<common::async::JoinHandle<std::expected<T, std::string>>(LocalOperationTicket)> spawn_operation)
{
    auto ticket = gate.admit();
    if (!ticket)
        co_return std::unexpected(std::move(ticket).error());
    auto task = spawn_operation(std::move(*ticket));
    auto joined = co_await task.join();
    if (!joined)
        co_return std::unexpected(std::string(operation_stopped_unexpectedly));
    co_return std::move(*joined);
}

// Runs `operation` as a task of its own that holds `ticket` until the operation ends. Its starter
// waits for it, so the task continues on the starter's thread, and each of its steps on the thread
// that made it ready, instead of waking another worker for each.
template <typename T>
common::async::JoinHandle<std::expected<T, std::string>> spawn_gated(common::async::Executor const& executor,
    LocalOperationTicket ticket, boost::asio::awaitable<std::expected<T, std::string>> operation)
{
    auto holding = [](LocalOperationTicket held, boost::asio::awaitable<std::expected<T, std::string>> work)
        -> boost::asio::awaitable<std::expected<T, std::string>> {
        auto outcome = co_await std::move(work);
        (void)held;
        co_return outcome;
    };
    return common::async::spawn_continuation(executor, holding(std::move(ticket), std::move(operation)));
}

}
