/*
 * Drives AsyncRwLock through its coroutine and try_ calls to check exclusion under contention, the
 * order between a waiting writer and later readers, and the effect of cancelling a queued writer.
 * The two ordering tests start named holders on a single worker, so the holders join the lock's
 * queue in the order they were started. The test thread then steers them by giving up its own
 * guard, aborting a task or firing a holder's release, and joins the tasks before it reads the log
 * they share.
 */
#include "common/async/async_rw_lock.h"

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
#include <string>
#include <vector>

namespace zarn::common::async {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
using boost::asio::awaitable;

enum class Mode { Shared, Exclusive };

// Takes the lock in `mode` after telling the test it is about to wait, logs its name, and holds
// the lock until `release` fires.
awaitable<void> take_and_hold(AsyncRwLock& lock, Mode mode, std::string name, std::vector<std::string>& log,
    OneShotSender<bool> about_to_wait, OneShotReceiver<bool> release)
{
    about_to_wait.send(true);
    if (mode == Mode::Shared) {
        auto guard = co_await lock.lock_shared();
        // Readers can hold the lock together, so it does not protect the vector here; the single
        // worker, which runs one coroutine at a time, does.
        log.push_back(name);
        (void)co_await release.receive();
    } else {
        auto guard = co_await lock.lock();
        log.push_back(name);
        (void)co_await release.receive();
    }
}

struct Holder {
    JoinHandle<void> task;
    OneShotSender<bool> release;
};

// Needs a one-worker runtime: the holder has queued (or taken the lock) when this returns.
Holder start_holder(Runtime& runtime, AsyncRwLock& lock, Mode mode, std::string name, std::vector<std::string>& log)
{
    auto [started_sender, started] = make_one_shot<bool>();
    auto [release_sender, release] = make_one_shot<bool>();
    // The lock and the log go in by reference, so a test must join the task before either leaves
    // scope.
    auto task = spawn(runtime.executor(),
        take_and_hold(lock, mode, std::move(name), log, std::move(started_sender), std::move(release)));
    EXPECT_TRUE(started.blocking_receive(5s).has_value());
    return Holder { std::move(task), std::move(release_sender) };
}

TEST(AsyncRwLockTest, WritersAreExclusiveAndReadersShareUnderContention)
{
    Runtime runtime(runtime_options(4));
    AsyncRwLock lock;
    std::atomic<int> readers = 0;
    std::atomic<int> writers = 0;
    std::atomic<int> violations = 0;
    // The state comes in as parameters because a coroutine lambda's captures live in the closure
    // object, not in the coroutine frame.
    auto reader = [](AsyncRwLock& lock, std::atomic<int>& readers, std::atomic<int>& writers,
                      std::atomic<int>& violations) -> awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            auto guard = co_await lock.lock_shared();
            // Raised after the guard is taken and lowered before it is destroyed, so a count above
            // zero implies that the lock is held.
            ++readers;
            if (writers != 0)
                ++violations;
            // Yielding inside the critical section lets other tasks run while the guard is held,
            // so a lock that let them in would be caught.
            co_await yield_now();
            --readers;
        }
    };
    auto writer = [](AsyncRwLock& lock, std::atomic<int>& readers, std::atomic<int>& writers,
                      std::atomic<int>& violations) -> awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            auto guard = co_await lock.lock();
            if (++writers != 1 || readers != 0)
                ++violations;
            co_await yield_now();
            // Checked again after the yield, to catch a reader that came in while this writer was
            // suspended.
            if (readers != 0)
                ++violations;
            --writers;
        }
    };
    std::vector<JoinHandle<void>> tasks;
    for (int task = 0; task < 6; ++task) {
        tasks.push_back(spawn(runtime.executor(), reader(lock, readers, writers, violations)));
        // Tasks 0, 2 and 4 add a writer, giving six readers and three writers with 100
        // acquisitions each.
        if (task % 2 == 0)
            tasks.push_back(spawn(runtime.executor(), writer(lock, readers, writers, violations)));
    }
    for (auto& task : tasks)
        EXPECT_TRUE(join_bounded(runtime, task).has_value());
    EXPECT_EQ(violations, 0);

    auto first = lock.try_lock_shared();
    auto second = lock.try_lock_shared();
    EXPECT_TRUE(first.has_value() && second.has_value());
    EXPECT_FALSE(lock.try_lock().has_value());
}

TEST(AsyncRwLockTest, WaitingWriterIsNotStarvedByLaterReaders)
{
    Runtime runtime(runtime_options(1));
    AsyncRwLock lock;
    std::vector<std::string> log;
    auto first_reader = lock.try_lock_shared();
    ASSERT_TRUE(first_reader.has_value());
    auto writer = start_holder(runtime, lock, Mode::Exclusive, "writer", log);
    auto late_reader = start_holder(runtime, lock, Mode::Shared, "late reader", log);
    // A reader arriving after the writer queues behind it.
    EXPECT_FALSE(lock.try_lock_shared().has_value());

    // This was the last shared guard, so the writer goes first and the late reader stays queued
    // until the writer is released.
    first_reader->unlock();
    writer.release.send(true);
    EXPECT_TRUE(join_bounded(runtime, writer.task).has_value());
    late_reader.release.send(true);
    EXPECT_TRUE(join_bounded(runtime, late_reader.task).has_value());
    EXPECT_EQ(log, (std::vector<std::string> { "writer", "late reader" }));
}

// A cancelled writer was holding readers up while the lock was only shared: they get in.
TEST(AsyncRwLockTest, CancelledWriterLetsTheReadersBehindItIn)
{
    Runtime runtime(runtime_options(1));
    AsyncRwLock lock;
    std::vector<std::string> log;
    auto first_reader = lock.try_lock_shared();
    auto writer = start_holder(runtime, lock, Mode::Exclusive, "writer", log);
    auto reader_a = start_holder(runtime, lock, Mode::Shared, "reader a", log);
    auto reader_b = start_holder(runtime, lock, Mode::Shared, "reader b", log);

    // The writer is still queued behind the first reader, so it ends without ever logging its
    // name.
    writer.task.abort();
    EXPECT_TRUE(join_bounded(runtime, writer.task).error().is_cancelled());
    // Both readers hold the lock together with the first one; release them and check they got in.
    reader_a.release.send(true);
    reader_b.release.send(true);
    EXPECT_TRUE(join_bounded(runtime, reader_a.task).has_value());
    EXPECT_TRUE(join_bounded(runtime, reader_b.task).has_value());
    EXPECT_EQ(log, (std::vector<std::string> { "reader a", "reader b" }));

    first_reader.reset();
    // Succeeds only if the cancelled writer left neither a claim on the lock nor a place in its
    // queue.
    EXPECT_TRUE(lock.try_lock().has_value());
}

}
}
