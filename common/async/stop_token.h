// A stop request shared between whoever decides to stop (StopSource) and the loops that should
// stop (StopToken): tasks check it, await it, or run a wait until it fires (with_stop); plain
// threads and blocking work check it or sleep on it (blocking_wait_for).
//
//     while (!token.stop_requested()) {
//         auto event = co_await with_stop(token, next_event());
//         if (!event)
//             break; // stopped
//         ...
//     }
//
// A stop request is final. Dropping every StopSource without requesting a stop means no stop ever
// comes. Sources and tokens are cheap to copy; all copies share one state.
//
// Threads: every member may be called from any thread. wait() and with_stop() are for tasks on the
// runtime; blocking_wait_for() for threads that are not runtime workers.
#pragma once

#include "common/async/race.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

namespace zarn::common::async {

namespace detail {
struct StopState;
}

class StopToken {
public:
    bool stop_requested() const;

    // Completes once a stop is requested (at once if it was). Cancellable.
    boost::asio::awaitable<void> wait() const;

    // Blocks the calling thread until a stop is requested or `timeout` passes; returns whether a
    // stop was requested. A thread that polls every second sleeps on this instead, so that it ends
    // as soon as the stop comes.
    bool blocking_wait_for(std::chrono::milliseconds timeout) const;

private:
    friend class StopSource;
    explicit StopToken(std::shared_ptr<detail::StopState> state);

    static boost::asio::awaitable<void> wait_on(std::shared_ptr<detail::StopState> state);

    std::shared_ptr<detail::StopState> state_;
};

class StopSource {
public:
    StopSource();

    // Requests the stop and wakes everyone waiting. Returns true for the call that made the request.
    bool request_stop();
    bool stop_requested() const;
    StopToken token() const;

private:
    std::shared_ptr<detail::StopState> state_;
};

struct Stopped {
    friend bool operator==(Stopped, Stopped) = default;
};

// Runs `operation` until it finishes or a stop is requested. On a stop the operation is cancelled
// where it waits and awaited to its end, then Stopped is returned; if a stop was requested before,
// the operation is not started. As with with_timeout, a value the operation produced is never
// dropped.
template <typename T>
boost::asio::awaitable<std::expected<T, Stopped>> with_stop(StopToken token, boost::asio::awaitable<T> operation)
{
    if (token.stop_requested())
        co_return std::unexpected(Stopped {});
    auto value = co_await detail::race_against<T>(std::move(operation), token.wait());
    if (!value)
        co_return std::unexpected(Stopped {});
    if constexpr (std::is_void_v<T>)
        co_return std::expected<void, Stopped> {};
    else
        co_return std::move(*value);
}

}
