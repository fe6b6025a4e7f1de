/*
 * Checks that work posted to the queue is held until run_pending drains it, in posting order. A
 * drain counts the items it ran, goes on past one that throws, and takes in what those items post
 * meanwhile. Closing discards held work and makes later posts return false.
 */
#include "platform/page_transport/ui_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace zarn::platform::shell {
namespace {

TEST(ShellUiQueue, WorkRunsInPostingOrderIncludingWorkPostedWhileItRuns)
{
    std::atomic<int> wakes = 0;
    UiQueue queue([&] { ++wakes; });
    std::vector<int> ran;
    queue.post([&] {
        ran.push_back(1);
        // This item lands behind item 2, which is already queued by the time item 1 runs, so the
        // drain runs 1, 2, 3 and counts three.
        queue.post([&] { ran.push_back(3); });
    });
    queue.post([&] { ran.push_back(2); });
    EXPECT_EQ(wakes, 1); // one wake-up covers everything posted before the queue is drained
    EXPECT_EQ(queue.run_pending(), 3U);
    EXPECT_EQ(ran, (std::vector<int> { 1, 2, 3 }));
    // The drain re-arms the wake-up, so the next post wakes again.
    queue.post([] {});
    EXPECT_EQ(wakes, 2);
}

TEST(ShellUiQueue, AThrowingItemDoesNotStopTheOthers)
{
    UiQueue queue;
    bool ran_after = false;
    queue.post([] { throw std::runtime_error("boom"); });
    queue.post([&] { ran_after = true; });
    EXPECT_EQ(queue.run_pending(), 2U);
    EXPECT_TRUE(ran_after);
}

TEST(ShellUiQueue, AClosedQueueDropsItsWorkAndRefusesMore)
{
    UiQueue queue;
    bool ran = false;
    queue.post([&] { ran = true; });
    queue.close();
    EXPECT_FALSE(queue.post([&] { ran = true; }));
    EXPECT_EQ(queue.run_pending(), 0U);
    EXPECT_FALSE(ran);
}

TEST(ShellUiQueue, EachPostingThreadKeepsItsOrder)
{
    UiQueue queue;
    std::vector<std::pair<int, int>> ran;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int n = 0; n < 100; ++n)
                queue.post([&ran, t, n] { ran.emplace_back(t, n); });
        });
    for (auto& poster : posters)
        poster.join();
    queue.run_pending();
    ASSERT_EQ(ran.size(), 400U);
    // Threads may interleave, but each one's numbers must climb from 0 to 99; next[t] is the
    // number due from thread t.
    std::vector<int> next(4, 0);
    for (auto [thread, n] : ran)
        EXPECT_EQ(n, next[static_cast<std::size_t>(thread)]++);
}

}
}
