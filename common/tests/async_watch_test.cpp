/*
 * Checks a watch channel, which keeps one current value in place of a queue: a send overwrites it,
 * and each receiver records for itself what it has seen. The waiting tests go through next_value,
 * which awaits a change and then reads the value, while the bookkeeping tests call sender and
 * receiver directly without a runtime.
 */
#include "common/async/watch.h"

#include "common/tests/async_test_support.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zarn::common::async {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Waits for a change and reads the value seen.
awaitable<std::expected<std::string, ReceiveError>> next_value(WatchReceiver<std::string>& receiver)
{
    // The receiver is taken by reference so that what it has seen carries over to the caller's
    // next call.
    auto changed = co_await receiver.changed();
    if (!changed)
        co_return std::unexpected(changed.error());
    co_return receiver.borrow();
}

TEST(WatchTest, ReceiverSeesOnlyTheLatestValue)
{
    Runtime runtime(small_runtime());
    auto [sender, receiver] = make_watch<std::string>("idle");
    EXPECT_EQ(receiver.borrow(), "idle");
    EXPECT_FALSE(receiver.has_changed());
    sender.send("connecting");
    sender.send("connected");
    EXPECT_TRUE(receiver.has_changed());

    auto first = block_on(runtime, with_timeout(5s, next_value(receiver)));
    // The layers are, from the outside, block_on, the timeout and next_value's own result.
    ASSERT_TRUE(first && *first && **first);
    EXPECT_EQ(***first, "connected");
    // Both sends were one change for this receiver: nothing more is pending.
    auto second = block_on(runtime, with_timeout(5ms, next_value(receiver)));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, std::unexpected(TimedOut {}));
}

TEST(WatchTest, WaitingReceiverWakesOnASendFromAnotherThread)
{
    Runtime runtime(small_runtime());
    auto [sender, receiver] = make_watch<std::string>("idle");
    auto waiting = spawn(runtime.executor(), next_value(receiver));
    // Gives the task time to start waiting; a send that came earlier would still count as an
    // unseen change.
    std::this_thread::sleep_for(5ms);
    std::thread([&sender] { EXPECT_TRUE(sender.send("recording")); }).join();
    auto woke = block_on(runtime, with_timeout(5s, waiting.join()));
    ASSERT_TRUE(woke && *woke && **woke && ***woke);
    EXPECT_EQ(****woke, "recording");
}

TEST(WatchTest, DroppedSenderClosesAfterTheLastValueIsSeen)
{
    Runtime runtime(small_runtime());
    auto [sender, receiver] = make_watch<std::string>("idle");
    sender.send("last");
    {
        // Moving the sender into this scope destroys it at the closing brace, while "last" is
        // still unseen.
        auto dropped = std::move(sender);
    }
    auto last = block_on(runtime, next_value(receiver));
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, "last");
    auto closed = block_on(runtime, next_value(receiver));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, std::unexpected(ReceiveError::Closed));
}

TEST(WatchTest, EachReceiverCopyTracksWhatItHasSeen)
{
    auto [sender, receiver] = make_watch<int>(0);
    sender.send(1);
    // Copied before the update below, so the copy still counts the value 1 as unseen.
    auto copy = receiver;
    EXPECT_EQ(receiver.borrow_and_update(), 1);
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_TRUE(copy.has_changed());

    auto late = sender.subscribe();
    // A new subscriber starts with the current value marked as seen, although it can read it.
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.borrow(), 1);
    EXPECT_EQ(sender.receiver_count(), 3u);
}

TEST(WatchTest, SendWithoutReceiversKeepsTheValue)
{
    auto [sender, receiver] = make_watch<int>(0);
    {
        auto dropped = std::move(receiver);
    }
    EXPECT_EQ(sender.receiver_count(), 0u);
    // False reports that nobody is listening; the value is stored all the same, and a later
    // subscriber reads 5.
    EXPECT_FALSE(sender.send(5));
    EXPECT_EQ(sender.borrow(), 5);
    EXPECT_EQ(sender.subscribe().borrow(), 5);
}

}
}
