#include "common/async/one_shot.h"

#include "common/tests/async_test_support.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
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

awaitable<void> wait_holding(OneShotReceiver<int> receiver)
{
    (void)co_await receiver.receive();
}

// A receiver waiting on one strand of `context` and, queued on another and never run, the last
// holder of its sender. The strands themselves go before the context (the work queued on them
// keeps them alive until it is discarded): a strand that outlives its context frees into a
// destroyed service.
void queue_receiver_and_sender(boost::asio::io_context& context)
{
    auto waiting_on = boost::asio::make_strand(context);
    auto sending_on = boost::asio::make_strand(context);
    auto [sender, receiver] = make_one_shot<int>();
    boost::asio::co_spawn(waiting_on, wait_holding(std::move(receiver)), boost::asio::detached);
    context.poll();
    // The sender dies when the context's destruction discards this.
    boost::asio::post(sending_on, [kept = std::make_shared<OneShotSender<int>>(std::move(sender))] {});
}

// A runtime destroyed with tasks still waiting: its strands are shut down first, then the work
// queued on them is destroyed. A sender dropped there wakes its receiver's coroutine, which the
// shut-down strand destroys on the spot, receiver and all, inside the sender's wake-up: the wake
// must not hold the one-shot's lock while that happens, or the thread waits on itself.
TEST(OneShotTest, ARuntimeDestroyedWhileTheReceiverWaitsEndsWithoutDeadlock)
{
    auto ended = std::async(std::launch::async, [] {
        boost::asio::io_context context;
        queue_receiver_and_sender(context);
    });
    if (ended.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "destroying the runtime deadlocked";
        std::_Exit(1);
    }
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
