#include "common/async/async_mutex.h"

#include "common/tests/async_test_support.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/one_shot.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/async/timeout.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zarn::common::async {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Takes the lock after telling the test it is about to wait for it, records its turn, holds the
// lock until told to let go.
awaitable<void> take_in_turn(AsyncMutex& mutex, OneShotSender<bool> about_to_wait, std::vector<int>& order, int id)
{
    about_to_wait.send(true);
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await yield_now();
}

TEST(AsyncMutexTest, ProtectsANonAtomicCounterAcrossWorkers)
{
    Runtime runtime(runtime_options(4));
    AsyncMutex mutex;
    long counter = 0;
    std::atomic<int> holders = 0;
    std::atomic<int> most_holders = 0;
    auto worker = [](AsyncMutex& mutex, long& counter, std::atomic<int>& holders,
                      std::atomic<int>& most_holders) -> awaitable<void> {
        for (int i = 0; i < 300; ++i) {
            auto guard = co_await mutex.lock();
            int const now_holding = ++holders;
            if (now_holding > most_holders)
                most_holders = now_holding;
            long const seen = counter;
            // Hold the lock across a suspension, which is what this mutex is for.
            co_await yield_now();
            counter = seen + 1;
            --holders;
        }
    };
    std::vector<JoinHandle<void>> tasks;
    for (int task = 0; task < 8; ++task)
        tasks.push_back(spawn(runtime.executor(), worker(mutex, counter, holders, most_holders)));
    for (auto& task : tasks)
        EXPECT_TRUE(join_bounded(runtime, task).has_value());
    EXPECT_EQ(counter, 8 * 300);
    EXPECT_EQ(most_holders, 1);
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrderAndNewcomersDoNotOvertake)
{
    // One worker: each waiter has queued before the next one starts.
    Runtime runtime(runtime_options(1));
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::vector<int> order;
    std::vector<JoinHandle<void>> waiters;
    for (int id = 0; id < 5; ++id) {
        auto [sender, about_to_wait] = make_one_shot<bool>();
        waiters.push_back(spawn(runtime.executor(), take_in_turn(mutex, std::move(sender), order, id)));
        ASSERT_TRUE(about_to_wait.blocking_receive(5s).has_value());
    }
    EXPECT_FALSE(mutex.try_lock().has_value());

    // Keep the only worker busy so that no waiter runs while the test looks at the hand-over.
    std::promise<void> worker_busy;
    std::promise<void> free_worker;
    boost::asio::post(runtime.executor(), [&worker_busy, go_on = free_worker.get_future()]() mutable {
        worker_busy.set_value();
        go_on.wait();
    });
    worker_busy.get_future().wait();
    held->unlock();
    // The lock went to the first waiter, not to this newcomer.
    EXPECT_FALSE(mutex.try_lock().has_value());
    free_worker.set_value();

    for (auto& waiter : waiters)
        EXPECT_TRUE(join_bounded(runtime, waiter).has_value());
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3, 4 }));
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueAndTheMutexUsable)
{
    Runtime runtime(runtime_options(1));
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    std::vector<int> order;
    auto [sender, about_to_wait] = make_one_shot<bool>();
    auto cancelled = spawn(runtime.executor(), take_in_turn(mutex, std::move(sender), order, 1));
    ASSERT_TRUE(about_to_wait.blocking_receive(5s).has_value());
    cancelled.abort();
    auto const result = join_bounded(runtime, cancelled);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());

    // No ghost waiter: releasing frees the mutex instead of handing it to the cancelled task.
    held->unlock();
    EXPECT_TRUE(mutex.try_lock().has_value());
    EXPECT_TRUE(order.empty());
}

// The release and the cancellation race; whichever wins, the next taker must get the lock.
TEST(AsyncMutexTest, CancellationRacingWithTheHandOverLosesNoWakeUp)
{
    Runtime runtime(runtime_options(4));
    AsyncMutex mutex;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto held = mutex.try_lock();
        ASSERT_TRUE(held.has_value());
        std::vector<int> order;
        auto [sender, about_to_wait] = make_one_shot<bool>();
        auto racer
            = spawn(runtime.executor(), [](AsyncMutex& mutex, OneShotSender<bool> about_to_wait) -> awaitable<void> {
                  about_to_wait.send(true);
                  auto guard = co_await mutex.lock();
                  co_await sleep_for(1h);
              }(mutex, std::move(sender)));
        ASSERT_TRUE(about_to_wait.blocking_receive(5s).has_value());
        std::thread releaser([&held] { held->unlock(); });
        racer.abort();
        releaser.join();
        EXPECT_TRUE(join_bounded(runtime, racer).error().is_cancelled());

        auto next = block_on(runtime, with_timeout(5s, mutex.lock()));
        ASSERT_TRUE(next.has_value());
        ASSERT_TRUE(next->has_value()) << "the lock was lost";
    }
}

}
}
