// Helpers shared by the runtime's tests: small runtimes, a yield, and a join that cannot hang the
// suite when a task never ends.
#pragma once

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <expected>

namespace zarn::common::async::test_support {

inline RuntimeOptions runtime_options(std::size_t worker_threads, std::size_t blocking_threads = 1)
{
    RuntimeOptions options;
    options.worker_threads = worker_threads;
    options.blocking_threads = blocking_threads;
    return options;
}

// Two workers and one blocking thread: enough for every test that is not about parallelism.
inline RuntimeOptions small_runtime()
{
    return runtime_options(2, 1);
}

// Lets other tasks run before this one goes on.
inline boost::asio::awaitable<void> yield_now()
{
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Waits from the test's thread; a task that does not end within 5 s fails the test instead of
// hanging the suite.
template <typename T>
std::expected<T, TaskError> join_bounded(Runtime& runtime, JoinHandle<T>& handle)
{
    using namespace std::chrono_literals;
    auto joined = block_on(runtime, with_timeout(5s, handle.join()));
    if (!joined || !*joined) {
        ADD_FAILURE() << "the task did not end within the test's limit";
        return std::unexpected(TaskError::panicked("join_bounded: no outcome"));
    }
    return std::move(**joined);
}

}
