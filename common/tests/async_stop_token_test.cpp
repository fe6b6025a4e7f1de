/*
 * Checks that a stop requested on a StopSource reaches its tokens whether they are polled, awaited
 * or waited on from a blocked thread, and that with_stop ends or skips an operation accordingly.
 * Tokens share the state of their source, so copies made before the request see it too. A stop
 * stays in force, which lets two tests reuse the stopped source for the case where the stop came
 * first.
 */
#include "common/async/stop_token.h"

#include "common/tests/async_test_support.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/one_shot.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/async/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarn::common::async {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(StopTokenTest, StopIsRequestedOnceAndSeenByEveryCopy)
{
    StopSource source;
    auto token = source.token();
    auto copy = token;
    EXPECT_FALSE(copy.stop_requested());
    // The return value tells whether this call made the change: true for the first request, false
    // for the repeat.
    EXPECT_TRUE(source.request_stop());
    EXPECT_FALSE(source.request_stop());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(copy.stop_requested());
    EXPECT_TRUE(source.stop_requested());
}

TEST(StopTokenTest, WaitingTasksWakeOnTheStop)
{
    Runtime runtime(small_runtime());
    StopSource source;
    auto [started_sender, started] = make_one_shot<bool>();
    auto waiter = spawn(runtime.executor(), [](StopToken token, OneShotSender<bool> started) -> awaitable<bool> {
        started.send(true);
        co_await token.wait();
        co_return token.stop_requested();
    }(source.token(), std::move(started_sender)));
    ASSERT_TRUE(started.blocking_receive(5s).has_value());
    // The message is sent before the wait begins, so this pause gives the task time to reach it; a
    // slow start cannot make the next check fail.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(waiter.is_finished());

    std::thread([&source] { source.request_stop(); }).join();
    auto woke = block_on(runtime, with_timeout(5s, waiter.join()));
    ASSERT_TRUE(woke.has_value() && woke->has_value());
    EXPECT_EQ(woke->value(), true);

    // A stop requested before the wait completes it at once.
    auto late = block_on(runtime, with_timeout(5s, source.token().wait()));
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(late->has_value());
}

TEST(StopTokenTest, WithStopCancelsTheOperationOrDoesNotStartIt)
{
    Runtime runtime(small_runtime());
    StopSource source;
    std::atomic<int> started = 0;
    auto operation = [](std::atomic<int>& started) -> awaitable<int> {
        ++started;
        co_await sleep_for(1h);
        co_return 1;
    };
    auto handle = spawn(runtime.executor(), with_stop(source.token(), operation(started)));
    // Stopping before the operation has begun would test the other case, so wait until it has
    // counted itself.
    while (started == 0)
        std::this_thread::sleep_for(1ms);
    source.request_stop();
    auto stopped = block_on(runtime, with_timeout(5s, handle.join()));
    ASSERT_TRUE(stopped.has_value() && stopped->has_value() && stopped->value().has_value());
    EXPECT_EQ(stopped->value().value(), std::unexpected(Stopped {}));

    // Calling the coroutine only creates it; the body runs when awaited, so the counter stays at 1
    // if with_stop never awaits it.
    auto not_started = block_on(runtime, with_stop(source.token(), operation(started)));
    ASSERT_TRUE(not_started.has_value());
    EXPECT_EQ(*not_started, std::unexpected(Stopped {}));
    EXPECT_EQ(started, 1);
}

TEST(StopTokenTest, BlockingWaitEndsOnTheStopOrTheTimeout)
{
    StopSource source;
    auto token = source.token();
    EXPECT_FALSE(token.blocking_wait_for(10ms));

    std::thread stopper([&source] {
        std::this_thread::sleep_for(5ms);
        source.request_stop();
    });
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(token.blocking_wait_for(10s));
    // The stop comes after about 5 ms and the timeout after 10 s, so a bound of 5 s tells the two
    // apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stopper.join();
}

}
}
