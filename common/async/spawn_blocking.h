// Running blocking work (file I/O, child processes, audio devices, model loading) from a task
// without stalling the runtime's worker threads.
//
//     auto list = [path] { return list_folder(path); };
//     auto listed = co_await spawn_blocking(runtime.blocking_executor(), std::move(list));
//     if (!listed)
//         co_return std::unexpected(task_failure_text("listing", TaskFailureWording::Failed, listed.error()));
//
// The callable runs on the blocking pool; the awaiting coroutine resumes on its own executor. An
// exception escaping the callable becomes TaskError "panicked" with its what(); work the pool
// dropped unrun (shutdown) gives TaskError "cancelled".
//
// Name the callable before the co_await, as above: g++ 12 destroys a lambda with captures (or a
// braced aggregate with non-trivial members) that is written inside a co_await expression twice,
// which frees what it captured twice.
//
// Cancelling the awaiting task ends its wait at once (operation_aborted, like every wait), but a
// callable that already runs cannot be interrupted: it runs to its end and its result is dropped.
// Blocking work that must stop early takes a StopToken (stop_token.h) and checks it.
#pragma once

#include "common/async/executor.h"
#include "common/async/one_shot.h"
#include "common/error/task_error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace zarn::common::async {

namespace detail {

template <typename R, typename F>
std::expected<R, TaskError> invoke_catching(F& function)
{
    try {
        if constexpr (std::is_void_v<R>) {
            std::invoke(function);
            return {};
        } else {
            return std::invoke(function);
        }
    } catch (std::exception const& failure) {
        return std::unexpected(TaskError::panicked(failure.what()));
    } catch (...) {
        return std::unexpected(TaskError::panicked({}));
    }
}

}

// The callable is taken by value (a coroutine must not hold references to its caller's temporaries).
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, TaskError>> spawn_blocking(Executor blocking_executor, F function)
{
    auto channel = make_one_shot<std::expected<R, TaskError>>();
    boost::asio::post(
        blocking_executor, [function = std::move(function), sender = std::move(channel.sender)]() mutable {
            sender.send(detail::invoke_catching<R>(function));
        });
    auto received = co_await channel.receiver.receive();
    if (!received)
        co_return std::unexpected(TaskError::cancelled());
    co_return std::move(*received);
}

}
