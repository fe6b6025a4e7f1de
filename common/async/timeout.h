// Bounding a wait in time inside a task.
//
//     auto reply = co_await with_timeout(timings.reply_timeout, connection.read_reply());
//     if (!reply)
//         co_return std::unexpected("read reply: timed out");
//
// On expiry the operation is cancelled where it waits and awaited to its end (its destructors have
// run when with_timeout returns), then TimedOut is returned. If the operation produced its value
// although time ran out (it finished before the cancellation reached it), the value is returned, so
// that nothing it took is lost. An exception of the operation propagates; cancelling the calling
// task cancels the operation too.
#pragma once

#include "common/async/race.h"
#include "common/async/sleep.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <type_traits>
#include <utility>

namespace zarn::common::async {

struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};

template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(
    std::chrono::steady_clock::duration timeout, boost::asio::awaitable<T> operation)
{
    auto value = co_await detail::race_against<T>(std::move(operation), sleep_for(timeout));
    if (!value)
        co_return std::unexpected(TimedOut {});
    if constexpr (std::is_void_v<T>)
        co_return std::expected<void, TimedOut> {};
    else
        co_return std::move(*value);
}

}
