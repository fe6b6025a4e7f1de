// Internal: runs an operation against a trigger (a timer, a stop request) inside the calling task.
// Used by with_timeout (timeout.h) and with_stop (stop_token.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarn::common::async::detail {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

bool is_operation_aborted(std::exception_ptr const& error);

template <typename T>
boost::asio::awaitable<void> store_race_value(boost::asio::awaitable<T> operation, std::optional<RaceValue<T>>& slot)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        slot.emplace();
    } else {
        slot.emplace(co_await std::move(operation));
    }
}

// Runs `operation` and `trigger` side by side on the calling task's executor. When the trigger
// completes first, the operation is cancelled and awaited to its end, so its destructors have run
// when this returns; the result is then empty. When the operation produced a value anyway (it
// finished before the cancellation reached it, or handled the cancellation itself), that value is
// returned: nothing it took (a lock, a message) is lost. An exception of the operation other than
// its cancellation propagates. Cancelling the calling task cancels both and throws operation_aborted
// unless the operation produced a value.
template <typename T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_against(
    boost::asio::awaitable<T> operation, boost::asio::awaitable<void> trigger)
{
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<RaceValue<T>> value;
    auto [order, operation_error, trigger_error]
        = co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, store_race_value<T>(std::move(operation), value), boost::asio::deferred),
            boost::asio::co_spawn(executor, std::move(trigger), boost::asio::deferred))
              .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    if (value)
        co_return value;
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    bool const trigger_won = order[0] == 1 && !trigger_error;
    if (trigger_won && is_operation_aborted(operation_error))
        co_return std::nullopt;
    std::rethrow_exception(operation_error ? operation_error : trigger_error);
}

}
