#include "common/async/one_shot.h"

#include "common/tests/async_test_support.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zarn::common::async {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr int closed_marker = -1;

// Move-only values travel too.
awaitable<int> receive_number(OneShotReceiver<std::unique_ptr<int>> receiver)
{
    auto received = co_await receiver.receive();
    if (!received)
        co_return received.error() == ReceiveError::Closed ? closed_marker : -2;
    co_return **received;
}

TEST(OneShotTest, WaitingReceiverGetsAValueSentFromAnotherThread)
{
    Runtime runtime(small_runtime());
    auto [sender, receiver] = make_one_shot<std::unique_ptr<int>>();
    auto waiting = spawn(runtime.executor(), receive_number(std::move(receiver)));
    std::thread([sender = std::move(sender)]() mutable {
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(sender.send(std::make_unique<int>(11)));
    }).join();
    EXPECT_EQ(join_bounded(runtime, waiting), 11);
}

TEST(OneShotTest, SenderDroppedWithoutSendingClosesTheChannel)
{
    Runtime runtime(small_runtime());
    {
        auto [sender, receiver] = make_one_shot<std::unique_ptr<int>>();
        auto waiting = spawn(runtime.executor(), receive_number(std::move(receiver)));
        std::this_thread::sleep_for(5ms);
        {
            auto dropped = std::move(sender);
        }
        EXPECT_EQ(join_bounded(runtime, waiting), closed_marker);
    }
    {
        auto [sender, receiver] = make_one_shot<int>();
        EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveError::Empty));
        {
            auto dropped = std::move(sender);
        }
        EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveError::Closed));
        EXPECT_EQ(receiver.blocking_receive(), std::unexpected(ReceiveError::Closed));
    }
}

TEST(OneShotTest, SendToADroppedReceiverFails)
{
    auto [sender, receiver] = make_one_shot<int>();
    EXPECT_FALSE(sender.is_closed());
    {
        auto dropped = std::move(receiver);
    }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send(1));
}

TEST(OneShotTest, ValueIsReceivedOnce)
{
    auto [sender, receiver] = make_one_shot<int>();
    EXPECT_TRUE(sender.send(4));
    EXPECT_EQ(receiver.try_receive(), 4);
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveError::Closed));
}

TEST(OneShotTest, BlockingReceiveTimesOutThenStillGetsALateValue)
{
    auto [sender, receiver] = make_one_shot<int>();
    EXPECT_EQ(receiver.blocking_receive(5ms), std::unexpected(ReceiveError::TimedOut));
    std::thread late([sender = std::move(sender)]() mutable {
        std::this_thread::sleep_for(5ms);
        sender.send(8);
    });
    EXPECT_EQ(receiver.blocking_receive(5s), 8);
    late.join();
}

// A receive that is given up (time-out, abort) does not swallow a value sent afterwards.
TEST(OneShotTest, CancelledReceiveLeavesTheChannelUsable)
{
    Runtime runtime(small_runtime());
    auto [sender, receiver] = make_one_shot<int>();
    auto first_try = block_on(runtime, with_timeout(5ms, receiver.receive()));
    ASSERT_TRUE(first_try.has_value());
    EXPECT_EQ(*first_try, std::unexpected(TimedOut {}));

    EXPECT_TRUE(sender.send(21));
    auto second_try = block_on(runtime, with_timeout(5s, receiver.receive()));
    ASSERT_TRUE(second_try && *second_try);
    EXPECT_EQ(**second_try, 21);
}

}
}
