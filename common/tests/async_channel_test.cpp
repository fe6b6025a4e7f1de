/*
 * Drives a channel from both ends: values go in through send and try_send and come out through
 * awaited, blocking and non-waiting receives. Tests that await hand the receiver to drain or
 * receive_one on a Runtime; the others use the ends directly from plain threads. To close one end,
 * a test moves it into a local named dropped whose scope ends at once, which destroys that end.
 */
#include "common/async/channel.h"

#include "common/tests/async_test_support.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zarn::common::async {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using boost::asio::awaitable;

// Receives until the channel closes and returns everything received, in order.
awaitable<std::vector<int>> drain(ChannelReceiver<int> receiver)
{
    std::vector<int> received;
    for (;;) {
        auto next = co_await receiver.receive();
        if (!next) {
            // Ending on another error would return a short vector that looks like a normal close,
            // so the reason is checked here.
            EXPECT_EQ(next.error(), ReceiveError::Closed);
            co_return received;
        }
        received.push_back(*next);
    }
}

// The receiver is borrowed, so a time-out destroys only this coroutine and the caller can receive
// again from the same channel. It must outlive the await.
awaitable<std::expected<std::string, ReceiveError>> receive_one(ChannelReceiver<std::string>& receiver)
{
    co_return co_await receiver.receive();
}

TEST(AsyncChannelTest, ValuesArriveInOrderAndTheChannelClosesWithTheLastSender)
{
    Runtime runtime(small_runtime());
    auto [sender, receiver] = make_channel<int>();
    auto copy = sender;
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(copy.send(2));
    auto draining = spawn(runtime.executor(), drain(std::move(receiver)));
    ASSERT_TRUE(sender.send(3));
    {
        auto dropped = std::move(sender);
    }
    // One sender is still alive: the receiver waits for it.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(draining.is_finished());
    ASSERT_TRUE(copy.send(4));
    {
        auto dropped = std::move(copy);
    }
    auto received = join_bounded(runtime, draining);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, (std::vector<int> { 1, 2, 3, 4 }));
}

TEST(AsyncChannelTest, WaitingReceiverWakesOnSendsFromManyThreads)
{
    Runtime runtime(small_runtime());
    auto [sender, receiver] = make_channel<int>();
    auto draining = spawn(runtime.executor(), drain(std::move(receiver)));
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // Each thread owns a copy of sender, so the channel stays open until the last closure is
        // gone. A value encodes its origin: thread 2 sending i = 17 gives 2017, and since i stays
        // below 250 no two values collide.
        threads.emplace_back([sender, thread]() mutable {
            for (int i = 0; i < 250; ++i)
                EXPECT_TRUE(sender.send(thread * 1000 + i));
        });
    }
    {
        // The test's own sender has to go as well, or drain would never see the close.
        auto dropped = std::move(sender);
    }
    for (auto& thread : threads)
        thread.join();
    auto received = join_bounded(runtime, draining);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), 1000u);
    // Each sender's values keep their order.
    std::vector<int> last(4, -1);
    // Threads may interleave, so order is checked per thread: 2017 splits into thread 2 and
    // position 17, which must exceed the last position seen there. Starting from -1 lets position
    // 0 pass.
    for (int value : *received) {
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
}

TEST(AsyncChannelTest, SendAfterTheReceiverIsGoneGivesTheValueBack)
{
    auto [sender, receiver] = make_channel<std::string>();
    EXPECT_FALSE(sender.is_closed());
    {
        auto dropped = std::move(receiver);
    }
    EXPECT_TRUE(sender.is_closed());
    auto sent = sender.send("canary-180m-flash");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "canary-180m-flash");
}

TEST(AsyncChannelTest, BoundedChannelRefusesWithoutWaitingWhenFullOrClosed)
{
    auto [sender, receiver] = make_bounded_channel<std::string>(2);
    auto copy = sender;
    ASSERT_TRUE(sender.try_send("a"));
    ASSERT_TRUE(copy.try_send("b"));
    // Full: the value comes back at once, and nothing queued is disturbed.
    auto refused = sender.try_send("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, TrySendError::Full);
    EXPECT_EQ(refused.error().value, "c");
    // Taking one frees one place.
    EXPECT_EQ(receiver.try_receive(), "a");
    ASSERT_TRUE(sender.try_send("c"));
    // The limit is shared by both senders: b and c fill the two places, so the copy is refused
    // too.
    EXPECT_FALSE(copy.try_send("d"));
    EXPECT_EQ(receiver.try_receive(), "b");
    EXPECT_EQ(receiver.try_receive(), "c");
    {
        auto dropped = std::move(receiver);
    }
    // The queue is empty here, so only the missing receiver can cause the refusal.
    auto closed = copy.try_send("e");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().reason, TrySendError::Closed);
    EXPECT_EQ(closed.error().value, "e");
}

TEST(AsyncChannelTest, TrySendOnAnUnboundedChannelNeverReportsFull)
{
    auto [sender, receiver] = make_channel<int>();
    for (int value = 0; value < 1000; ++value)
        ASSERT_TRUE(sender.try_send(value));
    EXPECT_EQ(receiver.try_receive(), 0);
}

TEST(AsyncChannelTest, NonWaitingAndBlockingReceives)
{
    auto [sender, receiver] = make_channel<std::string>();
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveError::Empty));
    EXPECT_EQ(receiver.blocking_receive(1ms), std::unexpected(ReceiveError::TimedOut));
    ASSERT_TRUE(sender.send("a"));
    EXPECT_EQ(receiver.try_receive(), "a");
    // The sender moves into the closure and dies with the thread, which is why the receives after
    // the join report Closed and not TimedOut or Empty.
    std::thread later([sender = std::move(sender)]() mutable {
        std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(sender.send("b"));
    });
    EXPECT_EQ(receiver.blocking_receive(5s), "b");
    later.join();
    EXPECT_EQ(receiver.blocking_receive(5s), std::unexpected(ReceiveError::Closed));
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveError::Closed));
}

TEST(AsyncChannelTest, CancelledReceiveLeavesLaterValuesForTheNextReceive)
{
    Runtime runtime(small_runtime());
    auto [sender, receiver] = make_channel<std::string>();
    // The time-out cancels a receive that is already waiting. If its waiter stayed registered, the
    // next value could be handed to it and lost.
    auto first = block_on(runtime, with_timeout(2ms, receive_one(receiver)));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::unexpected(TimedOut {}));
    ASSERT_TRUE(sender.send("after"));
    auto second = block_on(runtime, with_timeout(5s, receive_one(receiver)));
    // Three layers are opened in turn: the task ran, the time limit was met, the receive gave a
    // value. The third star below reaches the string.
    ASSERT_TRUE(second && *second && **second);
    EXPECT_EQ(***second, "after");
}

}
}
