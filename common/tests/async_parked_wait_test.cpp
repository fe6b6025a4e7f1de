#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/one_shot.h"
#include "common/async/semaphore.h"
#include "common/async/stop_token.h"
#include "common/async/watch.h"

#include "common/tests/async_test_support.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zarn::common::async {
namespace {

using namespace test_support;
using boost::asio::awaitable;

// Lives in a coroutine's frame and records when the frame is destroyed.
class FrameMarker {
public:
    explicit FrameMarker(std::shared_ptr<std::atomic<bool>> destroyed)
        : destroyed_(std::move(destroyed))
    {
    }
    FrameMarker(FrameMarker&& other) noexcept = default;
    FrameMarker& operator=(FrameMarker&&) = delete;
    ~FrameMarker()
    {
        if (destroyed_)
            destroyed_->store(true);
    }

private:
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

// Each coroutine waits for ever on a primitive that only its own frame keeps alive: the primitive
// holds the waiting frame and the frame holds the primitive, so nothing but the runtime's shutdown
// can free either.
awaitable<void> wait_on_one_shot(FrameMarker, OneShot<int> one_shot)
{
    (void)co_await one_shot.receiver.receive();
}

awaitable<void> wait_on_channel(FrameMarker, Channel<int> channel)
{
    (void)co_await channel.receiver.receive();
}

awaitable<void> wait_on_watch(FrameMarker, Watch<int> watch)
{
    (void)co_await watch.receiver.changed();
}

awaitable<void> wait_on_semaphore(FrameMarker, std::shared_ptr<Semaphore> semaphore)
{
    (void)co_await semaphore->acquire(1);
}

awaitable<void> wait_on_own_lock(FrameMarker, std::shared_ptr<AsyncMutex> mutex)
{
    auto held = co_await mutex->lock();
    (void)co_await mutex->lock();
}

awaitable<void> wait_on_stop(FrameMarker, StopSource source)
{
    co_await source.token().wait();
}

struct ParkedCase {
    std::string name;
    std::function<awaitable<void>(FrameMarker)> start;
};

std::vector<ParkedCase> parked_cases()
{
    return {
        { "one-shot", [](FrameMarker marker) { return wait_on_one_shot(std::move(marker), make_one_shot<int>()); } },
        { "channel", [](FrameMarker marker) { return wait_on_channel(std::move(marker), make_channel<int>()); } },
        { "watch", [](FrameMarker marker) { return wait_on_watch(std::move(marker), make_watch<int>(0)); } },
        { "semaphore",
            [](FrameMarker marker) { return wait_on_semaphore(std::move(marker), std::make_shared<Semaphore>(0)); } },
        { "mutex",
            [](FrameMarker marker) { return wait_on_own_lock(std::move(marker), std::make_shared<AsyncMutex>()); } },
        { "stop token", [](FrameMarker marker) { return wait_on_stop(std::move(marker), StopSource()); } },
    };
}

TEST(ParkedWaitTest, AFrameWaitingInAPrimitiveIsDestroyedWithItsContext)
{
    for (auto const& parked : parked_cases()) {
        SCOPED_TRACE(parked.name);
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        {
            boost::asio::io_context context;
            boost::asio::co_spawn(
                boost::asio::make_strand(context), parked.start(FrameMarker(destroyed)), boost::asio::detached);
            // Runs the coroutine into its wait.
            context.poll();
            ASSERT_FALSE(destroyed->load()) << "the coroutine did not wait";
        }
        EXPECT_TRUE(destroyed->load());
    }
}

// The same through a Runtime and spawn(), as the program uses them: a task parked when the runtime
// goes is destroyed with it, and the runtime still works while the task waits.
awaitable<int> park_after_signal(FrameMarker, OneShotSender<int> parked, Watch<int> watch)
{
    parked.send(1);
    (void)co_await watch.receiver.changed();
    co_return 0;
}

TEST(ParkedWaitTest, ATaskWaitingWhenItsRuntimeIsDestroyedIsDestroyedWithIt)
{
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    {
        Runtime runtime(small_runtime());
        auto [parked_sender, parked_receiver] = make_one_shot<int>();
        auto task = spawn(runtime.executor(),
            park_after_signal(FrameMarker(destroyed), std::move(parked_sender), make_watch<int>(0)));
        task.detach();
        auto signalled = block_on(runtime, parked_receiver.receive());
        ASSERT_TRUE(signalled && *signalled);
        EXPECT_FALSE(destroyed->load());
    }
    EXPECT_TRUE(destroyed->load());
}

}
}
