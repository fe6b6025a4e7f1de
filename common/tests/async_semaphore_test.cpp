#include "common/async/semaphore.h"

#include "common/tests/async_test_support.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/one_shot.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace zarn::common::async {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Acquires `count` permits after telling the test it is about to wait; returns how many it got
// and holds them until `release` fires.
awaitable<std::size_t> acquire_and_hold(
    Semaphore& semaphore, std::size_t count, OneShotSender<bool> about_to_wait, OneShotReceiver<bool> release)
{
    about_to_wait.send(true);
    auto permit = co_await semaphore.acquire(count);
    (void)co_await release.receive();
    co_return permit.count();
}

struct Holder {
    JoinHandle<std::size_t> task;
    OneShotSender<bool> release;
};

// One worker: the holder has queued (or taken its permits) when this returns.
Holder start_holder(Runtime& runtime, Semaphore& semaphore, std::size_t count)
{
    auto [started_sender, started] = make_one_shot<bool>();
    auto [release_sender, release] = make_one_shot<bool>();
    auto task
        = spawn(runtime.executor(), acquire_and_hold(semaphore, count, std::move(started_sender), std::move(release)));
    EXPECT_TRUE(started.blocking_receive(5s).has_value());
    return Holder { std::move(task), std::move(release_sender) };
}

TEST(SemaphoreTest, NeverLetsMoreThanItsPermitsIn)
{
    Runtime runtime(runtime_options(4));
    Semaphore semaphore(3);
    std::atomic<int> inside = 0;
    std::atomic<int> most_inside = 0;
    auto worker = [](Semaphore& semaphore, std::atomic<int>& inside, std::atomic<int>& most_inside) -> awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            auto permit = co_await semaphore.acquire();
            int const now_inside = ++inside;
            int seen = most_inside;
            while (now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside)) { }
            co_await yield_now();
            --inside;
        }
    };
    std::vector<JoinHandle<void>> tasks;
    for (int task = 0; task < 12; ++task)
        tasks.push_back(spawn(runtime.executor(), worker(semaphore, inside, most_inside)));
    for (auto& task : tasks)
        EXPECT_TRUE(join_bounded(runtime, task).has_value());
    EXPECT_LE(most_inside, 3);
    EXPECT_GE(most_inside, 1);
    EXPECT_EQ(semaphore.available_permits(), 3u);
}

TEST(SemaphoreTest, TryAcquireTakesFreePermitsAndPermitsComeBack)
{
    Semaphore semaphore(3);
    auto two = semaphore.try_acquire(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(semaphore.available_permits(), 1u);
    EXPECT_FALSE(semaphore.try_acquire(2).has_value());
    {
        auto one = semaphore.try_acquire();
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(semaphore.available_permits(), 0u);
    }
    EXPECT_EQ(semaphore.available_permits(), 1u);
    two->release();
    EXPECT_EQ(semaphore.available_permits(), 3u);
}

// A large request at the front is not starved by smaller ones behind it.
TEST(SemaphoreTest, WaitersAreServedInOrderAsPermitsReturn)
{
    Runtime runtime(runtime_options(1));
    Semaphore semaphore(2);
    auto one_of_two = semaphore.try_acquire(1);
    auto other_of_two = semaphore.try_acquire(1);
    auto wants_two = start_holder(runtime, semaphore, 2);
    auto wants_one = start_holder(runtime, semaphore, 1);

    one_of_two->release();
    // One permit is free, but the request at the front needs two and the one behind may not overtake.
    EXPECT_EQ(semaphore.available_permits(), 1u);
    EXPECT_FALSE(semaphore.try_acquire().has_value());
    EXPECT_FALSE(wants_one.task.is_finished());

    other_of_two->release();
    wants_two.release.send(true);
    EXPECT_EQ(join_bounded(runtime, wants_two.task), 2u);
    wants_one.release.send(true);
    EXPECT_EQ(join_bounded(runtime, wants_one.task), 1u);
    EXPECT_EQ(semaphore.available_permits(), 2u);
}

// The front waiter is cancelled while permits are free for the one behind it: that one must get them.
TEST(SemaphoreTest, CancelledFrontWaiterPassesThePermitsOn)
{
    Runtime runtime(runtime_options(1));
    Semaphore semaphore(2);
    auto held = semaphore.try_acquire(1);
    auto wants_two = start_holder(runtime, semaphore, 2);
    auto wants_one = start_holder(runtime, semaphore, 1);
    EXPECT_EQ(semaphore.available_permits(), 1u);

    wants_two.task.abort();
    EXPECT_TRUE(join_bounded(runtime, wants_two.task).error().is_cancelled());
    wants_one.release.send(true);
    EXPECT_EQ(join_bounded(runtime, wants_one.task), 1u);
    held.reset();
    EXPECT_EQ(semaphore.available_permits(), 2u);
}

}
}
