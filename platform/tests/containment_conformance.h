// One suite for every ProcessTree (process_tree.h): the Linux process groups and the fake must
// behave alike. A World starts trees of two kinds:
//   start_exiting()  a leader that exits when its input ends, with no descendants;
//   start_stubborn() a leader that ignores the end of its input and SIGTERM, with two grandchildren
//                    that do the same (three live members).
// Each World also says how to wait: the fake's waits return at once and move its clock.
#pragma once

#include "platform/containment/process_tree.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zarn::platform::test {

template <typename World>
class ContainmentConformance : public ::testing::Test {
protected:
    template <typename T>
    T run(boost::asio::awaitable<T> work)
    {
        auto outcome = common::async::block_on(runtime, std::move(work));
        EXPECT_TRUE(outcome);
        return std::move(*outcome);
    }

    // Polls the live count until it is `wanted` or the world's patience runs out.
    std::size_t count_until(ProcessTree& tree, std::size_t wanted)
    {
        std::size_t count = 0;
        for (int attempt = 0; attempt < 300; ++attempt) {
            auto read = tree.active_processes();
            EXPECT_TRUE(read) << read.error();
            count = read.value_or(0);
            if (count == wanted)
                break;
            world.pause();
        }
        return count;
    }

    common::async::Runtime runtime;
    World world { runtime };
};

TYPED_TEST_SUITE_P(ContainmentConformance);

inline std::expected<bool, std::string> const is_true = true;
inline std::expected<bool, std::string> const is_false = false;

TYPED_TEST_P(ContainmentConformance, TheEndOfInputLetsAnExitingLeaderGo)
{
    auto tree = this->world.start_exiting();
    ASSERT_TRUE(tree->process_id());
    EXPECT_EQ(this->run(tree->wait_for_exit(std::chrono::milliseconds(50))), is_false);
    EXPECT_EQ(tree->has_exited(), is_false);
    tree->close_input();
    EXPECT_EQ(this->run(tree->wait_for_exit(std::chrono::seconds(10))), is_true);
    // The exited leader is a zombie until reaped: it counts as gone.
    EXPECT_EQ(this->count_until(*tree, 0), 0u);
    EXPECT_FALSE(tree->is_reaped());
    EXPECT_EQ(this->run(tree->reap(std::chrono::seconds(10))), is_true);
    EXPECT_TRUE(tree->is_reaped());
    EXPECT_EQ(tree->has_exited(), is_true);
}

TYPED_TEST_P(ContainmentConformance, TerminateTakesDownTheWholeStubbornTree)
{
    auto tree = this->world.start_stubborn();
    EXPECT_EQ(this->count_until(*tree, 3), 3u);
    tree->close_input();
    EXPECT_EQ(this->run(tree->wait_for_exit(std::chrono::milliseconds(200))), is_false);
    ASSERT_TRUE(tree->terminate());
    EXPECT_EQ(this->run(tree->wait_for_exit(std::chrono::seconds(10))), is_true);
    EXPECT_EQ(this->count_until(*tree, 0), 0u);
    EXPECT_EQ(this->run(tree->reap(std::chrono::seconds(10))), is_true);
}

TYPED_TEST_P(ContainmentConformance, KillingTheLeaderEndsItButNotItsDescendants)
{
    auto tree = this->world.start_stubborn();
    EXPECT_EQ(this->count_until(*tree, 3), 3u);
    ASSERT_TRUE(tree->kill_leader());
    EXPECT_EQ(this->run(tree->wait_for_exit(std::chrono::seconds(10))), is_true);
    EXPECT_EQ(this->count_until(*tree, 2), 2u);
    ASSERT_TRUE(tree->terminate());
    EXPECT_EQ(this->count_until(*tree, 0), 0u);
    EXPECT_EQ(this->run(tree->reap(std::chrono::seconds(10))), is_true);
    EXPECT_TRUE(tree->is_reaped());
}

REGISTER_TYPED_TEST_SUITE_P(ContainmentConformance, TheEndOfInputLetsAnExitingLeaderGo,
    TerminateTakesDownTheWholeStubbornTree, KillingTheLeaderEndsItButNotItsDescendants);

}
