/*
 * Checks how queued page messages are grouped into batches. A batch taken with take_batch stays in
 * flight until batch_done, and meanwhile no other is handed out, so messages reach the page in the
 * order they were pushed.
 */
#include "platform/page_transport/delivery_queue.h"

#include <gtest/gtest.h>

namespace zarn::platform::shell {
namespace {

using Batch = std::vector<std::string>;

TEST(ShellDeliveryQueue, OneBatchIsInFlightAtATimeAndMessagesKeepTheirOrder)
{
    DeliveryQueue queue;
    EXPECT_FALSE(queue.take_batch());
    queue.push("1");
    EXPECT_EQ(queue.take_batch(), (Batch { "1" }));
    queue.push("2");
    queue.push("3");
    EXPECT_FALSE(queue.take_batch()); // "1" is still being run by the page
    EXPECT_TRUE(queue.is_in_flight());
    queue.batch_done();
    EXPECT_EQ(queue.take_batch(), (Batch { "2", "3" }));
    queue.batch_done();
    EXPECT_FALSE(queue.take_batch());
    EXPECT_FALSE(queue.is_in_flight());
}

TEST(ShellDeliveryQueue, ABatchStopsAtTheByteLimitButALargeMessageStillGoes)
{
    DeliveryQueue queue(DeliveryLimits { .max_batch_bytes = 10 });
    queue.push("aaaa");
    queue.push("bbbb");
    queue.push("cccc");
    queue.push(std::string(25, 'x'));
    queue.push("d");
    // Two messages make 8 bytes and a third would make 12, over the limit of 10. The 25-byte
    // message exceeds it even alone and travels as a batch of its own, since otherwise it would
    // block the queue for good.
    EXPECT_EQ(queue.take_batch(), (Batch { "aaaa", "bbbb" }));
    queue.batch_done();
    EXPECT_EQ(queue.take_batch(), (Batch { "cccc" }));
    queue.batch_done();
    EXPECT_EQ(queue.take_batch(), (Batch { std::string(25, 'x') }));
    queue.batch_done();
    EXPECT_EQ(queue.take_batch(), (Batch { "d" }));
}

TEST(ShellDeliveryQueue, ClearingDropsQueuedMessagesButNotTheBatchInFlight)
{
    DeliveryQueue queue;
    queue.push("old-1");
    ASSERT_TRUE(queue.take_batch());
    queue.push("old-2");
    // Drops "old-2" only. "old-1" has already been handed out, so batch_done is still needed
    // before "new" can go.
    queue.clear();
    EXPECT_EQ(queue.pending(), 0U);
    EXPECT_TRUE(queue.is_in_flight());
    queue.push("new");
    queue.batch_done();
    EXPECT_EQ(queue.take_batch(), (Batch { "new" }));
}

}
}
