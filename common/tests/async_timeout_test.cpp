/*
 * Checks how with_timeout settles an operation against its limit: a timely value, an exception,
 * expiry, a value returned despite expiry, and an abort of the caller. Most cases run a coroutine
 * through block_on; the abort case spawns a task so that the test thread keeps a handle to cancel.
 * A counter raised when the operation's locals are destroyed shows whether it was really torn down
 * or just left behind, and one-hour sleeps make sure an operation cannot finish by itself.
 */
#include "common/async/timeout.h"

#include "common/async/sleep.h"
#include "common/tests/async_test_support.h"

#include "common/async/async_mutex.h"
#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/one_shot.h"
#include "common/async/runtime.h"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace zarn::common::async {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
using boost::asio::awaitable;

struct DestructionProbe {
    std::atomic<int>* destroyed;
    // Runs on a normal return as well as when cancellation unwinds or destroys the coroutine, so
    // it counts endings of both kinds.
    ~DestructionProbe() { ++*destroyed; }
};

awaitable<int> sleep_then(std::chrono::milliseconds duration, int value, std::atomic<int>& destroyed)
{
    DestructionProbe probe { &destroyed };
    co_await sleep_for(duration);
    co_return value;
}

TEST(WithTimeoutTest, ExpiryCancelsTheOperationBeforeReturning)
{
    Runtime runtime(small_runtime());
    std::atomic<int> destroyed = 0;
    struct Outcome {
        bool timed_out = false;
        int destroyed_on_return = -1;
        std::chrono::steady_clock::duration elapsed {};
    };
    auto outcome = block_on(runtime, [](std::atomic<int>& destroyed) -> awaitable<Outcome> {
        auto const start = std::chrono::steady_clock::now();
        auto result = co_await with_timeout(10ms, sleep_then(1h, 1, destroyed));
        // The counter is read inside the coroutine, right after with_timeout resumes it; read
        // later on the test thread, it could hide a cleanup that was still running at that moment.
        co_return Outcome { !result && result.error() == TimedOut {}, destroyed.load(),
            std::chrono::steady_clock::now() - start };
    }(destroyed));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->timed_out);
    EXPECT_EQ(outcome->destroyed_on_return, 1);
    EXPECT_GE(outcome->elapsed, 10ms);
    // Far above the 10 ms limit to allow for a busy machine, yet far below the one-hour sleep.
    EXPECT_LT(outcome->elapsed, 5s);
}

TEST(WithTimeoutTest, OperationFinishingInTimeGivesItsValue)
{
    Runtime runtime(small_runtime());
    std::atomic<int> destroyed = 0;
    AsyncMutex mutex;
    auto result = block_on(runtime, [](std::atomic<int>& destroyed, AsyncMutex& mutex) -> awaitable<bool> {
        auto number = co_await with_timeout(5s, sleep_then(1ms, 9, destroyed));
        // A result type without a default constructor, and no result at all.
        auto guard = co_await with_timeout(5s, mutex.lock());
        auto nothing = co_await with_timeout(5s, sleep_for(1ms));
        // Comparing an expected with 9 is false when it holds an error, so a timeout fails the
        // check without a separate test.
        co_return number == 9 && guard && guard->owns_lock() && nothing.has_value();
    }(destroyed, mutex));
    EXPECT_EQ(result, true);
    EXPECT_EQ(destroyed, 1);
}

TEST(WithTimeoutTest, ExceptionOfTheOperationPropagatesToTheCaller)
{
    Runtime runtime(small_runtime());
    auto result = block_on(runtime, []() -> awaitable<std::string> {
        try {
            (void)co_await with_timeout(5s, []() -> awaitable<int> {
                co_await sleep_for(1ms);
                // Thrown after a suspension, so the exception has to travel out of a resumed
                // operation and not just out of its first step.
                throw std::runtime_error("parse failed");
            }());
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        // Makes a swallowed exception show up as a wrong string in the comparison.
        co_return "no exception";
    }());
    EXPECT_EQ(result, "parse failed");
}

// An operation that finishes despite the cancellation (here: it handles it) keeps its value.
TEST(WithTimeoutTest, ValueProducedDespiteExpiryIsNotDropped)
{
    Runtime runtime(small_runtime());
    auto result = block_on(runtime, []() -> awaitable<std::expected<int, TimedOut>> {
        co_return co_await with_timeout(5ms, []() -> awaitable<int> {
            try {
                // Expiry after 5 ms cancels this sleep, which throws; the handler absorbs that and
                // the operation goes on to return 3.
                co_await sleep_for(1h);
            } catch (const boost::system::system_error&) {
            }
            co_return 3;
        }());
    }());
    ASSERT_TRUE(result.has_value());
    // The outer layer is block_on's outcome; the inner one would hold TimedOut had the value been
    // dropped.
    EXPECT_EQ(*result, 3);
}

TEST(WithTimeoutTest, AbortingTheCallerCancelsTheOperation)
{
    Runtime runtime(small_runtime());
    std::atomic<int> destroyed = 0;
    auto [started_sender, started] = make_one_shot<bool>();
    auto handle
        = spawn(runtime.executor(), [](std::atomic<int>& destroyed, OneShotSender<bool> started) -> awaitable<int> {
              started.send(true);
              auto result = co_await with_timeout(1h, sleep_then(1h, 1, destroyed));
              co_return result.value_or(-1);
          }(destroyed, std::move(started_sender)));
    ASSERT_TRUE(started.blocking_receive(5s).has_value());
    // The task reports before it enters with_timeout, so this pause gives sleep_then time to
    // create the probe that the final count relies on.
    std::this_thread::sleep_for(5ms);
    handle.abort();
    auto result = block_on(runtime, with_timeout(5s, handle.join()));
    ASSERT_TRUE(result.has_value() && result->has_value());
    // The outer two layers, from block_on and the 5 s limit, must succeed; the cancellation is in
    // the task's own outcome.
    ASSERT_FALSE(result->value().has_value());
    EXPECT_TRUE(result->value().error().is_cancelled());
    EXPECT_EQ(destroyed, 1);
}

TEST(SleepForTest, WaitsAtLeastTheDuration)
{
    Runtime runtime(small_runtime());
    auto elapsed = block_on(runtime, []() -> awaitable<std::chrono::steady_clock::duration> {
        auto const start = std::chrono::steady_clock::now();
        co_await sleep_for(15ms);
        co_return std::chrono::steady_clock::now() - start;
    }());
    ASSERT_TRUE(elapsed.has_value());
    // There is no upper bound, since a loaded machine may wake the sleeper late.
    EXPECT_GE(*elapsed, 15ms);
}

}
}
