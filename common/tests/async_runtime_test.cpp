/*
 * Checks how tasks end and where their code runs, by driving spawn, spawn_continuation,
 * spawn_blocking and block_on on real Runtime objects. The usual path is to start a coroutine,
 * wait for a signal from it (a one-shot or a shared counter), act on its handle or its runtime,
 * and read the outcome as a value, a panic or a cancellation. Counters and flags shared with tasks
 * live on the test's stack, so a test must join its tasks or destroy the runtime before they go
 * out of scope. Waits for parallel partners carry deadlines, so that missing parallelism shows as
 * a failed expectation and not as a hang.
 */
#include "common/async/join_handle.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/tests/async_test_support.h"

#include "common/async/async_mutex.h"
#include "common/async/one_shot.h"
#include "common/async/sleep.h"
#include "common/async/stop_token.h"
#include "common/async/timeout.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/packaged_task.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarn::common::async {
namespace {

using namespace test_support;

// The runtime tests need real parallelism on both pools.
RuntimeOptions parallel_runtime()
{
    // Four workers and two blocking threads. The abort test leaves one blocking callable waiting
    // per spawner, so two threads let both of them run at once.
    return runtime_options(4, 2);
}

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Counts its destructions: shows that a task's frame was unwound.
struct DestructionProbe {
    // Points at the test's counter, which must outlive the task's frame. The probe is initialised
    // in place, because a copy would count a second destruction.
    std::atomic<int>* destroyed;
    ~DestructionProbe() { ++*destroyed; }
};

// The sleep makes the task suspend and resume before it has a value, so whoever joins it usually
// has to wait.
awaitable<int> answer()
{
    co_await sleep_for(1ms);
    co_return 42;
}

awaitable<void> nothing()
{
    co_return;
}

TEST(JoinHandleTest, JoinGivesTheTasksValue)
{
    Runtime runtime(parallel_runtime());
    auto handle = spawn(runtime.executor(), answer());
    // An expected equals a plain value only if it holds one, so this comparison also rules out a
    // panic and a cancellation.
    EXPECT_EQ(join_bounded(runtime, handle), 42);

    // This task ends without ever suspending, and with no value to compare, success is all there
    // is to check.
    auto void_handle = spawn(runtime.executor(), nothing());
    EXPECT_TRUE(join_bounded(runtime, void_handle).has_value());
    EXPECT_TRUE(void_handle.is_finished());
}

TEST(JoinHandleTest, ExceptionEscapingATaskBecomesAPanicWithItsMessage)
{
    Runtime runtime(parallel_runtime());
    struct Case {
        std::string name;
        std::function<void()> thrower;
        std::string message;
    };
    // The thrown 17 has no what(), so its panic carries an empty message. The last row builds its
    // expected text from an identical system_error, because the wording comes from the error
    // category.
    Case const cases[] = {
        { "runtime_error", [] { throw std::runtime_error("catalog is corrupt"); }, "catalog is corrupt" },
        { "not an exception type", [] { throw 17; }, "" },
        // An operation_aborted the task was not asked for is a failure of the task, not a cancellation.
        { "stray operation_aborted",
            [] { throw boost::system::system_error(boost::asio::error::operation_aborted, "read"); },
            boost::system::system_error(boost::asio::error::operation_aborted, "read").what() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The thrower is a parameter and not a capture: parameters are kept in the coroutine's
        // frame, while captures stay in the closure, a temporary that is gone when the task
        // resumes from its sleep.
        auto handle = spawn(runtime.executor(), [](std::function<void()> thrower) -> awaitable<int> {
            co_await sleep_for(1ms);
            thrower();
            co_return 1;
        }(c.thrower));
        auto const result = join_bounded(runtime, handle);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is_panic());
        EXPECT_EQ(result.error().message(), c.message);
    }
}

// Each row suspends the task in a different kind of wait; abort must unwind it from there.
TEST(JoinHandleTest, AbortUnwindsTheTaskAtItsWaitPoint)
{
    Runtime runtime(parallel_runtime());
    AsyncMutex held_mutex;
    // Held throughout the test, so that lock() in the mutex row has to queue.
    auto held_guard = held_mutex.try_lock();
    ASSERT_TRUE(held_guard.has_value());
    // Holds the blocking work of the last row until the test ends, however it ends.
    StopSource blocking_release;
    // Destruction runs in reverse order, so the stop is requested before runtime is destroyed,
    // also when an ASSERT returns early. Without it the blocking callable could sit on its thread
    // for an hour.
    struct ReleaseOnExit {
        StopSource& source;
        ~ReleaseOnExit() { source.request_stop(); }
    } release_on_exit { blocking_release };

    struct Case {
        std::string name;
        std::function<awaitable<void>()> wait;
    };
    // Keeps both ends alive, so the receive can end neither with a value nor with Closed. The
    // shared_ptr also keeps the row's closure copyable, as std::function requires.
    auto never_sent = std::make_shared<OneShot<int>>(make_one_shot<int>());
    Case const cases[] = {
        { "timer", [] { return sleep_for(1h); } },
        { "one-shot receive", [never_sent]() -> awaitable<void> { (void)co_await never_sent->receiver.receive(); } },
        { "async mutex", [&held_mutex]() -> awaitable<void> { (void)co_await held_mutex.lock(); } },
        { "with_timeout around a wait", []() -> awaitable<void> { (void)co_await with_timeout(1h, sleep_for(1h)); } },
        { "blocking work still running",
            [&runtime, token = blocking_release.token()]() -> awaitable<void> {
                // Aborting the task ends only its await. The callable watches nothing but its own
                // token and runs on until release_on_exit requests the stop, so the join must not
                // depend on it returning.
                auto wait_for_release = [token] { token.blocking_wait_for(1h); };
                (void)co_await spawn_blocking(runtime.blocking_executor(), std::move(wait_for_release));
            } },
    };
    // A task on a continuation strand is aborted the same way.
    using Spawner = JoinHandle<int> (*)(Executor const&, awaitable<int>);
    // Five waits under two spawners give ten runs. Both passes share the one-shot and the mutex,
    // so the second pass also relies on the first abort leaving them usable.
    std::pair<char const*, Spawner> const spawners[]
        = { { "spawn", &spawn<int> }, { "spawn_continuation", &spawn_continuation<int> } };
    for (auto const& [spawner_name, spawner] : spawners)
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(spawner_name);
            std::atomic<int> destroyed = 0;
            std::atomic<bool> passed_the_wait = false;
            auto [started_sender, started] = make_one_shot<bool>();
            // The row's closure lives in `wait`, a parameter of the task, for as long as the task runs.
            auto handle = spawner(runtime.executor(),
                [](std::function<awaitable<void>()> wait, std::atomic<int>& destroyed, std::atomic<bool>& passed,
                    OneShotSender<bool> started) -> awaitable<int> {
                    // Built before the signal is sent, so once the test has seen the signal there
                    // is a probe to count.
                    DestructionProbe probe { &destroyed };
                    started.send(true);
                    co_await wait();
                    passed = true;
                    co_return 1;
                }(c.wait, destroyed, passed_the_wait, std::move(started_sender)));
            // An abort that arrived before the task had started could leave destroyed at 0, as no
            // probe would exist yet.
            ASSERT_TRUE(started.blocking_receive(5s).has_value());
            std::this_thread::sleep_for(5ms); // let it settle into the wait
            handle.abort();
            auto const result = join_bounded(runtime, handle);
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().is_cancelled()) << result.error().to_string();
            // Read straight after the join: the frame must already be unwound, and only once, when
            // the result becomes visible.
            EXPECT_EQ(destroyed, 1);
            EXPECT_FALSE(passed_the_wait);
        }
}

TEST(JoinHandleTest, AbortAfterTheTaskFinishedKeepsItsResult)
{
    Runtime runtime(parallel_runtime());
    auto handle = spawn(runtime.executor(), answer());
    // Wait for the end without consuming the handle's result.
    while (!handle.is_finished())
        std::this_thread::sleep_for(1ms);
    // The task has already ended with 42, and a late abort must not replace that with a
    // cancellation.
    handle.abort();
    EXPECT_EQ(join_bounded(runtime, handle), 42);
}

TEST(JoinHandleTest, DroppedHandleLetsTheTaskRunToItsEnd)
{
    Runtime runtime(parallel_runtime());
    auto [sender, receiver] = make_one_shot<int>();
    // The returned handle is a temporary that dies at the end of this statement, normally while
    // the task still sleeps. The task owns the sender, so ending the task early would give Closed
    // below and not 7.
    spawn(runtime.executor(), [](OneShotSender<int> sender) -> awaitable<void> {
        co_await sleep_for(5ms);
        sender.send(7);
    }(std::move(sender)));
    EXPECT_EQ(receiver.blocking_receive(5s), 7);
}

TEST(SpawnBlockingTest, RunsOnTheBlockingPoolAndResumesOnTheCallersStrand)
{
    Runtime runtime(parallel_runtime());
    struct Observed {
        // Each default is the answer the test rejects, which is why ran_on_worker_thread starts as
        // true: an observation that was never made cannot pass.
        bool ran_on_blocking_thread = false;
        bool ran_on_worker_thread = true;
        bool resumed_on_own_strand = false;
        bool resumed_on_worker_thread = false;
        int value = 0;
    };
    auto observed = block_on(runtime, [](Runtime& runtime) -> awaitable<Observed> {
        Observed observed;
        // Writes into the coroutine's frame from another thread. The coroutine stays suspended
        // until the callable has returned, so the two do not touch observed at the same time.
        auto look_around = [&] {
            observed.ran_on_blocking_thread = runtime.is_blocking_thread();
            observed.ran_on_worker_thread = runtime.is_worker_thread();
            return 5;
        };
        auto result = co_await spawn_blocking(runtime.blocking_executor(), look_around);
        observed.value = result.value_or(-1);
        auto executor = co_await boost::asio::this_coro::executor;
        // target() gives null if the executor is of another type, and the check below turns that
        // into a failed expectation. Being on a worker thread would not by itself show that the
        // right strand was resumed.
        auto const* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
        observed.resumed_on_own_strand = strand && strand->running_in_this_thread();
        observed.resumed_on_worker_thread = runtime.is_worker_thread();
        co_return observed;
    }(runtime));
    ASSERT_TRUE(observed.has_value());
    EXPECT_TRUE(observed->ran_on_blocking_thread);
    EXPECT_FALSE(observed->ran_on_worker_thread);
    EXPECT_TRUE(observed->resumed_on_own_strand);
    EXPECT_TRUE(observed->resumed_on_worker_thread);
    EXPECT_EQ(observed->value, 5);
}

TEST(SpawnBlockingTest, ExceptionInTheCallableBecomesAPanic)
{
    Runtime runtime(parallel_runtime());
    auto result = block_on(runtime, [](Executor blocking) -> awaitable<std::expected<int, TaskError>> {
        co_return co_await spawn_blocking(blocking, []() -> int { throw std::runtime_error("disk on fire"); });
    }(runtime.blocking_executor()));
    // The outer result belongs to the coroutine and must succeed: the exception arrives as the
    // error spawn_blocking returns, and is not thrown through the co_await.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), TaskError::panicked("disk on fire"));
}

TEST(BlockOnTest, WaitsFromPlainAndBlockingPoolThreads)
{
    Runtime runtime(parallel_runtime());
    // Starts as an error, so the comparison with 42 passes only if the thread stored its result.
    std::expected<int, TaskError> from_plain_thread = std::unexpected(TaskError::cancelled());
    std::thread plain([&] { from_plain_thread = block_on(runtime, answer()); });
    plain.join();
    EXPECT_EQ(from_plain_thread, 42);

    auto nested = block_on(runtime, [](Runtime& runtime) -> awaitable<std::expected<int, TaskError>> {
        // The blocking thread waits while the workers stay free to run answer(), giving 42 + 1 =
        // 43. A failed inner wait would give -1 + 1 = 0.
        auto wait_from_blocking_thread = [&runtime] { return block_on(runtime, answer()).value_or(-1) + 1; };
        auto inner = co_await spawn_blocking(runtime.blocking_executor(), wait_from_blocking_thread);
        co_return inner;
    }(runtime));
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(*nested, 43);
}

TEST(RuntimeTest, WorkersServeTasksInParallel)
{
    Runtime runtime(runtime_options(2, 1));
    std::atomic<int> arrived = 0;
    // Each task occupies its worker until both have arrived: only two threads can finish this.
    auto meet = [](std::atomic<int>& arrived) -> awaitable<bool> {
        ++arrived;
        // With a single worker the first task would spin alone at a count of 1 and return false
        // after 5 seconds; only then could the second run and see 2.
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (arrived < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        co_return arrived >= 2;
    };
    auto first = spawn(runtime.executor(), meet(arrived));
    auto second = spawn(runtime.executor(), meet(arrived));
    EXPECT_EQ(join_bounded(runtime, first), true);
    EXPECT_EQ(join_bounded(runtime, second), true);
}

// Steps off the spawning task first, so that the spawner can start the partner before this one
// busy-waits for it.
awaitable<bool> meet_partner(std::atomic<int>* arrived)
{
    co_await boost::asio::post(boost::asio::use_awaitable);
    ++*arrived;
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (*arrived < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    co_return *arrived >= 2;
}

awaitable<bool> spawn_two_meetings(std::atomic<int>* arrived)
{
    // This is the spawning task's own executor, strand included, so spawn has to give each child a
    // strand of its own. Both children are started before either is joined, as the first cannot
    // finish without its partner.
    auto executor = co_await boost::asio::this_coro::executor;
    auto first = spawn(executor, meet_partner(arrived));
    auto second = spawn(executor, meet_partner(arrived));
    auto first_met = co_await first.join();
    auto second_met = co_await second.join();
    co_return first_met.value_or(false) && second_met.value_or(false);
}

TEST(JoinHandleTest, TasksSpawnedInsideAContinuationStrandTaskRunInParallel)
{
    Runtime runtime(runtime_options(2, 1));
    std::atomic<int> arrived = 0;
    // Serialised under the spawning task's strand, the two could never meet.
    auto met = boost::asio::co_spawn(detail::make_continuation_task_strand(runtime.executor()),
        spawn_two_meetings(&arrived), boost::asio::use_future);
    // Longer than the partners' 5 second deadline, so meetings run one after the other would still
    // end and show up as false from get().
    ASSERT_EQ(met.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(met.get());

    // Left at 2, the counter would let the next pair pass without ever running together. Both
    // earlier partners have been joined, so nothing increments it during the reset.
    arrived = 0;
    auto continued = spawn_continuation(runtime.executor(), spawn_two_meetings(&arrived));
    EXPECT_EQ(join_bounded(runtime, continued), true);
}

// A task that starts another with spawn_continuation and waits for it (the task takes over the
// starter's thread) gets its value, also when the started task waits in between.
TEST(JoinHandleTest, ContinuationTaskStartedFromATaskGivesItsValueToItsStarter)
{
    Runtime runtime(small_runtime());
    auto starter = [](int rounds) -> awaitable<int> {
        auto executor = co_await boost::asio::this_coro::executor;
        int total = 0;
        for (int round = 0; round < rounds; ++round) {
            auto handle = spawn_continuation(executor, answer());
            auto joined = co_await handle.join();
            // A failed join adds 0, so the total reaches 126 only if all three rounds deliver 42.
            total += joined.value_or(0);
        }
        co_return total;
    };
    auto handle = spawn(runtime.executor(), starter(3));
    EXPECT_EQ(join_bounded(runtime, handle), 3 * 42);
}

TEST(RuntimeTest, EscapedHandlerExceptionIsReportedAndTheWorkerServesOn)
{
    auto [report_sender, reported] = make_one_shot<std::string>();
    auto options = runtime_options(1, 1);
    // Shared ownership lets the callback be copied without copying the sender, and lets it call
    // send without being mutable.
    auto sender = std::make_shared<OneShotSender<std::string>>(std::move(report_sender));
    options.on_escaped_exception = [sender](std::exception_ptr error) {
        // An exception_ptr can be inspected only by rethrowing it. The text travels on as a
        // std::string, so it outlives the exception.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& exception) {
            sender->send(exception.what());
        }
    };
    Runtime runtime(std::move(options));
    // Posted bare, with no task around it, so there is no JoinHandle to take the exception and it
    // escapes into the worker.
    boost::asio::post(runtime.executor(), [] { throw std::runtime_error("handler bug"); });
    EXPECT_EQ(reported.blocking_receive(5s), "handler bug");
    // The only worker is still there.
    EXPECT_EQ(block_on(runtime, answer()), 42);
}

TEST(RuntimeTest, ShutdownDestroysTasksStillWaiting)
{
    // The counter and the receiver are declared outside the inner scope, because the probe still
    // increments the counter while the runtime is being destroyed.
    std::atomic<int> destroyed = 0;
    auto [sender, receiver] = make_one_shot<int>();
    {
        Runtime runtime(parallel_runtime());
        auto [started_sender, started] = make_one_shot<bool>();
        spawn(runtime.executor(),
            [](std::atomic<int>& destroyed, OneShotSender<int> never_sent,
                OneShotSender<bool> started) -> awaitable<void> {
                DestructionProbe probe { &destroyed };
                started.send(true);
                co_await sleep_for(1h);
                never_sent.send(1);
            }(destroyed, std::move(sender), std::move(started_sender)));
        // Makes sure the task has built its probe before the runtime goes; a task that never
        // started would leave the count at 0.
        ASSERT_TRUE(started.blocking_receive(5s).has_value());
    }
    EXPECT_EQ(destroyed, 1);
    // The unsent sender died with the frame. Empty here would mean that something still held it.
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveError::Closed));
}

// The blocking and transfer pools start most of their threads only when first given work: by
// then each must serve as many jobs at once as it has threads.
TEST(RuntimeTest, EachPoolServesAsManyJobsAtOnceAsItHasThreads)
{
    constexpr int pool_size = 3;
    RuntimeOptions options = runtime_options(1, pool_size);
    // The second argument above sizes only the blocking pool, so the transfer pool is set to the
    // same size separately.
    options.transfer_threads = pool_size;
    Runtime runtime(std::move(options));
    struct Pool {
        char const* name;
        Executor executor;
    };
    for (auto const& pool :
        { Pool { "blocking", runtime.blocking_executor() }, Pool { "transfer", runtime.transfer_executor() } }) {
        std::atomic<int> arrived = 0;
        std::vector<std::future<bool>> met;
        // Each job holds its thread until all have arrived: only pool_size threads can end this.
        for (int job = 0; job < pool_size; ++job) {
            // Asio accepts a packaged_task as a completion token, and post then returns its
            // future.
            met.push_back(boost::asio::post(pool.executor, std::packaged_task<bool()>([&arrived] {
                ++arrived;
                auto const deadline = std::chrono::steady_clock::now() + 5s;
                while (arrived < pool_size && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                return arrived >= pool_size;
            })));
        }
        // Every future counts: with two threads, the first job to give up returns false at a count
        // of 2, while the third, run afterwards, sees 3 and returns true. Waiting for them all
        // also keeps arrived alive while jobs use it.
        for (auto& each : met)
            EXPECT_TRUE(each.get()) << pool.name;
    }
}

// Work that reaches a pool without being given to its executor (an I/O object's completion) is
// served before the pool has started its other threads.
TEST(RuntimeTest, APoolServesATimerMadeOnItBeforeAnyWorkIsGivenToIt)
{
    Runtime runtime(runtime_options(1, 4));
    for (auto const& executor : { runtime.blocking_executor(), runtime.transfer_executor() }) {
        boost::asio::steady_timer timer(executor, 1ms);
        // The wait is started from the test's thread and nothing is posted to the pool beforehand,
        // so the completion has to be served by whatever threads the pool already runs.
        auto waited = timer.async_wait(boost::asio::use_future);
        ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
        // With use_future a failed wait is rethrown by get(), so no exception means that the timer
        // expired and was not cancelled.
        EXPECT_NO_THROW(waited.get());
    }
}

}
}
