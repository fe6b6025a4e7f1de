/*
 * Checks a slot that can be filled once: the first install is kept, later ones are refused, and
 * readers get a pointer that is null until then. The single-threaded tests cover the return values
 * and move-only contents, and the last one races eight threads for the same slot.
 */
#include "common/state/install_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zarn::common {
namespace {

TEST(InstallOnceTest, FirstInstallWinsAndLaterOnesAreDropped)
{
    InstallOnce<std::string> policy;
    EXPECT_EQ(policy.get(), nullptr);
    EXPECT_FALSE(policy.is_installed());

    EXPECT_TRUE(policy.install("first"));
    EXPECT_FALSE(policy.install("second"));
    policy.install_silently("third");

    ASSERT_NE(policy.get(), nullptr);
    EXPECT_EQ(*policy.get(), "first");
    EXPECT_TRUE(policy.is_installed());
}

TEST(InstallOnceTest, HoldsMoveOnlyValuesThatChangeUnderTheirOwnLock)
{
    // The slot fixes which vector is held, not its contents: the 7 pushed through the pointer
    // remains after the refused second install.
    InstallOnce<std::unique_ptr<std::vector<int>>> queue;
    queue.install_silently(std::make_unique<std::vector<int>>());
    (*queue.get())->push_back(7);
    EXPECT_FALSE(queue.install(std::make_unique<std::vector<int>>()));
    EXPECT_EQ(**queue.get(), std::vector<int> { 7 });
}

TEST(InstallOnceTest, ConcurrentInstallersAgreeOnOneWinner)
{
    for (int round = 0; round < 20; ++round) {
        InstallOnce<int> value;
        std::atomic<int> winners = 0;
        // No thread has id -1, so a round without a winner cannot match by accident.
        std::atomic<int> winning_value = -1;
        std::vector<std::thread> threads;
        for (int id = 0; id < 8; ++id) {
            threads.emplace_back([&, id] {
                if (value.install(id)) {
                    ++winners;
                    winning_value = id;
                }
                // A reader sees nothing or the complete winner, never anything else.
                if (auto const* seen = value.get()) {
                    EXPECT_GE(*seen, 0);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Joining first is required: a winner stores its id only after install has returned, so an
        // earlier read could still find -1.
        EXPECT_EQ(winners, 1);
        ASSERT_NE(value.get(), nullptr);
        EXPECT_EQ(*value.get(), winning_value);
    }
}

}
}
