/*
 * Exercises the outgoing message queue of a websocket link: its limits on frames and bytes,
 * overflow, blocking pushes, and the coroutine that writes queued messages to a connection. Some
 * tests use the queue alone, taking messages out by hand with outbox_next or reading its counters.
 * The others spawn outbox_writer on a runtime against a fake connection whose gate decides when a
 * write finishes. The writer waits for more messages as long as a handle is left, so a test ends
 * it by dropping the last Outbox, by an overflow or by a write timeout before joining it.
 */
#include "edge-core/ws/outbox.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/async/stop_token.h"
#include "common/json/json_value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zarn::edge {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t mib = 1024 * 1024;

// A websocket writing side that records what it is given and can hold writes back.
class FakeSink final : public WsConnection {
public:
    // Delivers no input: the sleep outlasts the tests, and the error after it only gives the
    // coroutine a result.
    boost::asio::awaitable<std::expected<WsInbound, std::string>> read() override
    {
        co_await common::async::sleep_for(24h);
        co_return std::unexpected(std::string("never"));
    }
    void set_control_frame_observer(std::function<void()>) override { }
    boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override
    {
        {
            // The lock ends with this block, before the waits below. Held across a co_await, it
            // would block started_count() for the whole wait and might be released on another
            // thread, which std::mutex forbids.
            std::lock_guard lock(mutex);
            started.push_back(text);
        }
        // A stalled write can only be ended early by cancel(). It returns its error before
        // reaching the second record, so its text appears in started but not in written.
        if (stall_forever) {
            auto stalled = co_await common::async::with_stop(cancelled.token(), common::async::sleep_for(24h));
            if (!stalled)
                co_return std::unexpected(std::string("connection dropped"));
        }
        // The gate is a stop source: requesting its stop opens it, and it stays open. A test that
        // opens it before spawning the writer gets writes that complete without waiting.
        co_await gate.token().wait();
        std::lock_guard lock(mutex);
        written.push_back(std::move(text));
        co_return std::expected<void, std::string> {};
    }
    // Ends a write only in stall_forever mode; one that waits at the gate does not look at this
    // source.
    void cancel() override { cancelled.request_stop(); }

    boost::asio::awaitable<void> close() override
    {
        std::lock_guard lock(mutex);
        is_closed = true;
        co_return;
    }

    // Answers a copy made under the lock, so a test can compare it while the writer still appends.
    std::vector<std::string> written_texts()
    {
        std::lock_guard lock(mutex);
        return written;
    }
    std::size_t started_count()
    {
        std::lock_guard lock(mutex);
        return started.size();
    }
    bool closed()
    {
        std::lock_guard lock(mutex);
        return is_closed;
    }

    // Writes complete once the gate is open.
    common::async::StopSource gate;
    common::async::StopSource cancelled;
    // Read by the writer's thread without the lock, so set it before the writer is spawned.
    bool stall_forever = false;

private:
    std::mutex mutex; // guards the records
    std::vector<std::string> started;
    std::vector<std::string> written;
    bool is_closed = false;
};

// Short limits for tests that would otherwise sit through the default 30 s for a write and 3 s for
// a close. The limit for blocking pushes keeps its default, as those tests pass their own.
WsTimings quick_timings()
{
    WsTimings timings;
    timings.outbox_send_timeout = 50ms;
    timings.outbox_close_timeout = 50ms;
    return timings;
}

template <typename Predicate>
bool eventually(Predicate predicate)
{
    // 500 rounds of 2 ms give the condition about a second; the call after the loop catches a
    // change during the last sleep.
    for (int round = 0; round < 500; ++round) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

TEST(WsOutbox, DefaultLimitsAreTheLinksBounds)
{
    OutboxLimits const limits;
    // The numbers are spelled out so that a changed default fails here first. Cases below are
    // built on them, such as 64 queued messages before the refused 65th.
    EXPECT_EQ(limits.queue_frames, 64u);
    EXPECT_EQ(limits.budget_bytes, 16u * mib);
    EXPECT_EQ(limits.max_frame_bytes, 8u * mib);
    WsTimings const timings;
    EXPECT_EQ(timings.outbox_send_timeout, 30s);
    EXPECT_EQ(timings.outbox_close_timeout, 3s);
    EXPECT_EQ(timings.outbox_blocking_push_timeout, 30s);
}

TEST(WsOutbox, RefusesWhatDoesNotFitAndStaysOverflowed)
{
    // The sizes in queued_first must all fit, as they only prepare the queue; pushed is the size
    // under test. A case that is not queued must also leave the outbox overflowed.
    struct Case {
        char const* name;
        std::vector<std::size_t> queued_first;
        std::size_t pushed;
        bool is_queued;
    };
    // The budget cases leave exactly one byte: 8 MiB plus 8 MiB - 1 is 16777215 of 16777216 bytes.
    // Two more bytes are therefore refused and one more is accepted, with only two of the 64 slots
    // taken.
    std::vector<Case> const cases {
        { "a message of exactly the largest size", {}, 8 * mib, true },
        { "one byte over the largest size", {}, 8 * mib + 1, false },
        { "an empty message", {}, 0, true },
        { "a 65th message", std::vector<std::size_t>(64, 1), 1, false },
        { "a 64th message", std::vector<std::size_t>(63, 1), 1, true },
        { "over the byte budget with slots free", { 8 * mib, 8 * mib - 1 }, 2, false },
        { "exactly filling the byte budget", { 8 * mib, 8 * mib - 1 }, 1, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case needs a fresh pair because overflow is permanent. The receiver must stay in
        // scope although it is not read: once it goes, the queue is closed and pushes are refused.
        auto [outbox, receiver] = make_outbox();
        for (auto size : test.queued_first)
            ASSERT_TRUE(outbox_push(outbox, std::string(size, 'x')));
        EXPECT_EQ(outbox_push(outbox, std::string(test.pushed, 'y')), test.is_queued);
        EXPECT_EQ(outbox.is_overflowed(), !test.is_queued);
        if (!test.is_queued) {
            // Once overflowed, even a tiny message is dropped.
            EXPECT_FALSE(outbox_push(outbox, "{}"));
        }
    }
}

TEST(WsOutbox, AnEmptyMessageTakesOneByteOfBudget)
{
    auto [outbox, receiver] = make_outbox();
    ASSERT_TRUE(outbox_push(outbox, ""));
    EXPECT_EQ(outbox.queued_bytes(), 1u);
    EXPECT_EQ(outbox.queued_frames(), 1u);
}

TEST(WsOutbox, BudgetComesBackWhenTheWriterTakesAMessageOut)
{
    common::async::Runtime runtime;
    auto [outbox, receiver] = make_outbox();
    ASSERT_TRUE(outbox_push(outbox, std::string(8 * mib, 'a')));
    ASSERT_TRUE(outbox_push(outbox, std::string(8 * mib, 'b')));
    EXPECT_EQ(outbox.queued_bytes(), 16 * mib);

    auto taken = common::async::block_on(runtime, outbox_next(receiver));
    // The first check is for a result of block_on, the second for a message inside it; both must
    // hold before **taken is read.
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((**taken)[0], 'a');
    // Not yet written anywhere, yet its budget is free again; the message behind it, which the
    // writer took out of the queue in the same wake-up, still holds its slot and budget.
    EXPECT_EQ(outbox.queued_bytes(), 8 * mib);
    EXPECT_EQ(outbox.queued_frames(), 1u);
    EXPECT_TRUE(outbox_push(outbox, std::string(8 * mib, 'c')));
    // The messages 'b' and 'c' hold 8 MiB each, the whole budget again. Slots are still free, so
    // this refusal comes from the bytes alone.
    EXPECT_FALSE(outbox_push(outbox, "no budget left"));
}

// Several messages from a blocking thread: queued in order with one wake-up, and when they do not
// all fit, the pusher gets the writer going and waits for it instead of overflowing.
TEST(WsOutbox, BlockingPushOfSeveralQueuesThemInOrderAndWaitsForTheWriter)
{
    common::async::Runtime runtime;
    auto sink = std::make_shared<FakeSink>();
    sink->gate.request_stop();
    // Two slots for batches of five, so a batch cannot fit at once and the pusher depends on the
    // writer to make room.
    auto pair = make_outbox(OutboxLimits { .queue_frames = 2 });
    // An optional lets the test destroy the handle at a chosen moment. The pusher thread uses it
    // by reference, so it may only be reset after the join.
    std::optional<Outbox> outbox(std::move(pair.outbox));
    auto writer
        = common::async::spawn(runtime.executor(), outbox_writer(std::move(pair.receiver), sink, quick_timings()));
    // Filled by the pusher and read by the test only after join(), which orders the two; no lock
    // is needed.
    std::vector<std::string> expected;
    std::thread pusher([&outbox, &expected] {
        std::vector<std::string> batch;
        for (int round = 0; round < 3; ++round) {
            for (int index = 0; index < 5; ++index) {
                batch.push_back(fmt::format("{}.{}", round, index));
                // Copied before the push, because the call below takes the texts out of the batch.
                expected.push_back(batch.back());
            }
            outbox_push_all_blocking(*outbox, batch, 5s);
            // The call leaves the batch empty, which is why the next round can fill it again
            // without clearing it.
            EXPECT_TRUE(batch.empty());
        }
    });
    pusher.join();
    EXPECT_FALSE(outbox->is_overflowed());
    // Drops the last handle so that the writer finishes what is queued and ends; with the handle
    // alive the join below would keep waiting.
    outbox.reset();
    ASSERT_TRUE(writer.blocking_join());
    EXPECT_EQ(sink->written_texts(), expected);
}

TEST(WsOutbox, BlockingPushOfSeveralKeepsWhatFitsAndDropsTheRest)
{
    auto [outbox, receiver] = make_outbox(OutboxLimits { .queue_frames = 3 });
    std::vector<std::string> batch { "a", "b", "c", "d", "e" };
    // Nothing takes messages out here, so no slot comes free: "a", "b" and "c" fill the three
    // slots, "d" finds no room within 20 ms, and "d" and "e" are dropped. The batch is emptied
    // even so.
    outbox_push_all_blocking(outbox, batch, 20ms);
    EXPECT_TRUE(outbox.is_overflowed());
    EXPECT_EQ(outbox.queued_frames(), 3u);
    EXPECT_TRUE(batch.empty());
}

TEST(WsOutbox, ClosedQueueRefusesPushes)
{
    auto [outbox, receiver] = make_outbox();
    ASSERT_TRUE(outbox_push(outbox, "queued"));
    {
        // Moving the receiver into a local of this block destroys it at the closing brace, which a
        // structured binding does not allow directly.
        OutboxReceiver dropped = std::move(receiver);
    }
    // The message still waiting went with the receiver and gave its slot back.
    EXPECT_EQ(outbox.queued_frames(), 0u);
    EXPECT_FALSE(outbox_push(outbox, "late"));
    // A push refused because the queue is closed also marks the outbox as overflowed.
    EXPECT_TRUE(outbox.is_overflowed());
}

TEST(WsOutbox, BlockingPushWaitsForRoomThenQueues)
{
    common::async::Runtime runtime;
    auto [outbox, receiver] = make_outbox(OutboxLimits { .queue_frames = 1 });
    ASSERT_TRUE(outbox_push(outbox, "first"));
    std::thread pusher([outbox = outbox] { outbox_push_blocking(outbox, "second", 5s); });
    // Gives the pusher time to find the queue full. If it starts later than that, the slot is
    // already free and the same checks hold.
    std::this_thread::sleep_for(20ms);
    auto first = common::async::block_on(runtime, outbox_next(receiver));
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable ends the process.
    pusher.join();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "first");
    EXPECT_FALSE(outbox.is_overflowed());
    auto second = common::async::block_on(runtime, outbox_next(receiver));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "second");
}

TEST(WsOutbox, BlockingPushThatFindsNoRoomInTimeOverflows)
{
    auto [outbox, receiver] = make_outbox(OutboxLimits { .queue_frames = 1 });
    ASSERT_TRUE(outbox_push(outbox, "first"));
    outbox_push_blocking(outbox, "second", 20ms);
    EXPECT_TRUE(outbox.is_overflowed());
    // The refused message took no slot; "first" keeps its own.
    EXPECT_EQ(outbox.queued_frames(), 1u);
}

TEST(WsOutbox, WriterDrainsEverythingWhenTheLastHandleGoesThenCloses)
{
    common::async::Runtime runtime;
    auto sink = std::make_shared<FakeSink>();
    sink->gate.request_stop();
    auto pair = make_outbox();
    for (int index = 0; index < 10; ++index)
        ASSERT_TRUE(outbox_push(pair.outbox, std::to_string(index)));
    auto writer
        = common::async::spawn(runtime.executor(), outbox_writer(std::move(pair.receiver), sink, quick_timings()));
    {
        // Ends the last handle before the join. The ten messages were queued before the writer
        // existed, so it has to drain them all although no handle is left.
        Outbox last = std::move(pair.outbox);
    }
    ASSERT_TRUE(writer.blocking_join());
    std::vector<std::string> expected;
    for (int index = 0; index < 10; ++index)
        expected.push_back(std::to_string(index));
    EXPECT_EQ(sink->written_texts(), expected);
    EXPECT_TRUE(sink->closed());
}

TEST(WsOutbox, OverflowStopsTheWriterWithoutWritingWhatIsQueued)
{
    common::async::Runtime runtime;
    auto sink = std::make_shared<FakeSink>();
    auto [outbox, receiver] = make_outbox();
    // Uses the default timings: with quick_timings() the write held at the gate could time out
    // after 50 ms and end the writer for the wrong reason.
    auto writer = common::async::spawn(runtime.executor(), outbox_writer(std::move(receiver), sink, WsTimings {}));
    ASSERT_TRUE(outbox_push(outbox, "in flight"));
    // Waits until the writer has taken this message out. While it still held one of the 64 slots,
    // the 64th "waiting" below would be refused.
    ASSERT_TRUE(eventually([&] { return sink->started_count() == 1; }));
    for (int index = 0; index < 64; ++index)
        ASSERT_TRUE(outbox_push(outbox, "waiting"));
    EXPECT_FALSE(outbox_push(outbox, "one too many"));
    // Opened only after the overflow. The write in flight can then finish and be recorded, while
    // the 64 waiting messages must not follow it.
    sink->gate.request_stop();
    ASSERT_TRUE(writer.blocking_join());
    EXPECT_EQ(sink->written_texts(), std::vector<std::string> { "in flight" });
    EXPECT_TRUE(sink->closed());
}

TEST(WsOutbox, AWriteThatTakesTooLongEndsTheWriter)
{
    common::async::Runtime runtime;
    auto sink = std::make_shared<FakeSink>();
    sink->stall_forever = true;
    auto [outbox, receiver] = make_outbox();
    auto writer = common::async::spawn(runtime.executor(), outbox_writer(std::move(receiver), sink, quick_timings()));
    ASSERT_TRUE(outbox_push(outbox, "stuck"));
    // The stalled write runs into the 50 ms send limit, which ends the writer although the outbox
    // handle is still alive.
    ASSERT_TRUE(writer.blocking_join());
    EXPECT_TRUE(sink->written_texts().empty());
    EXPECT_TRUE(sink->closed());
    // The receiver was moved into the writer and is gone with it, so the queue is closed.
    EXPECT_FALSE(outbox_push(outbox, "after the writer"));
}

// Pushes once, waits until the writer has written it (with one worker thread the writer is then
// waiting for work again), pushes again and answers how many writes had started when that push
// returned.
boost::asio::awaitable<std::size_t> push_to_a_waiting_writer(Outbox outbox, std::shared_ptr<FakeSink> sink)
{
    outbox_push(outbox, "first");
    // Gives up after 5000 rounds of about 1 ms. Each sleep hands the only worker thread back,
    // without which the writer could not run.
    for (int round = 0; round < 5000 && sink->written_texts().size() < 1; ++round)
        co_await common::async::sleep_for(1ms);
    outbox_push(outbox, "second");
    // No co_await stands between the push and this count. On a single worker the second write can
    // only have started if the push itself ran the writer.
    co_return sink->started_count();
}

// An answer pushed by a task of the writer's own runtime goes into the socket before the push
// returns, instead of waiting for another pass of the runtime's queue.
TEST(WsOutbox, APushFromTheWritersRuntimeStartsAWaitingWritersWriteAtOnce)
{
    common::async::RuntimeOptions options;
    // With a second worker the writer could start the write on another thread, and the count would
    // prove nothing.
    options.worker_threads = 1;
    common::async::Runtime runtime(options);
    auto sink = std::make_shared<FakeSink>();
    sink->gate.request_stop();
    auto pair = make_outbox();
    std::optional<Outbox> outbox(std::move(pair.outbox));
    auto writer = common::async::spawn(runtime.executor(), outbox_writer(std::move(pair.receiver), sink, WsTimings {}));
    // The coroutine gets a copy of the handle; the one in the optional stays until the reset
    // below.
    auto started = common::async::block_on(runtime, push_to_a_waiting_writer(*outbox, sink));
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, 2u);
    outbox.reset();
    ASSERT_TRUE(writer.blocking_join());
    EXPECT_EQ(sink->written_texts(), (std::vector<std::string> { "first", "second" }));
}

TEST(WsOutbox, JsonTextIsCompactInMemberOrder)
{
    common::json::Value value = common::json::Value::object();
    value["type"] = "b";
    value["a"] = common::json::Value::array({ 1, 2 });
    // "type" comes before "a", so members keep the order in which they were added and are not
    // sorted; no spaces are written.
    EXPECT_EQ(json_to_ws_text(value), R"({"type":"b","a":[1,2]})");
}

}
}
