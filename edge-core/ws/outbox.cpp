#include "edge-core/ws/outbox.h"

#include "common/async/timeout.h"
#include "common/async/executor.h"
#include "common/async/watch.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace zarn::edge {

namespace detail {

struct OutboxEntry {
    std::string text;
    // The budget the entry holds: max(length, 1), so that an empty message still counts.
    std::uint32_t permits;
};

struct OutboxCore {
    explicit OutboxCore(OutboxLimits limits_)
        : limits(limits_)
        , budget_available(limits_.budget_bytes)
        , wakeup(common::async::make_watch<std::uint64_t>(0))
    {
    }

    void raise_wakeup()
    {
        // The watch remembers a raise that nobody waits for, so the writer's next wait returns at
        // once: a wake-up cannot be lost between the writer's check and its wait.
        wakeup.sender.send(++wakeup_count);
    }

    // Marks the outbox overflowed and wakes the writer, which then closes the connection.
    void overflow()
    {
        overflowed.store(true, std::memory_order_release);
        raise_wakeup();
    }

    OutboxLimits const limits;
    std::atomic<bool> overflowed { false };

    std::mutex mutex; // guards everything below except wakeup
    std::condition_variable space_freed; // blocking pushers wait on it
    std::deque<OutboxEntry> queue;
    std::size_t budget_available;
    bool is_receiver_alive = true;
    bool are_senders_alive = true;
    // Set by the writer when it found nothing to do and is about to wait; a push then raises the
    // wake-up (and clears this), so that pushes to a busy writer do not pay for it.
    bool is_writer_waiting = false;
    std::uint64_t wakeup_count = 0;

    // The single-waiter wake-up; only the writer waits on its receiver.
    common::async::Watch<std::uint64_t> wakeup;
};

// Shared by every copy of one Outbox; the last copy gone closes the senders' side of the queue.
struct OutboxSenders {
    explicit OutboxSenders(std::shared_ptr<OutboxCore> core_)
        : core(std::move(core_))
    {
    }
    ~OutboxSenders()
    {
        {
            std::lock_guard lock(core->mutex);
            core->are_senders_alive = false;
        }
        core->raise_wakeup();
    }
    std::shared_ptr<OutboxCore> core;
};

}

using detail::OutboxCore;

namespace {

// The time limit of the writer's writes. Arming a timer for every message would cost more than the
// message itself, so one watchdog per writer sleeps until the deadline of the write in flight (or a
// whole limit when none is) and drops the connection when a write is still going at its deadline.
// Writer and watchdog run on the same strand.
struct WriteWatch {
    explicit WriteWatch(common::async::Executor executor)
        : timer(std::move(executor))
    {
    }
    boost::asio::steady_timer timer;
    bool is_writing = false;
    bool is_done = false;
    std::chrono::steady_clock::time_point deadline {};
};

boost::asio::awaitable<void> watch_writes(
    std::shared_ptr<WriteWatch> watch, std::shared_ptr<WsConnection> sink, std::chrono::milliseconds limit)
{
    while (!watch->is_done) {
        watch->timer.expires_at(watch->is_writing ? watch->deadline : std::chrono::steady_clock::now() + limit);
        co_await watch->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (watch->is_done)
            break;
        if (watch->is_writing && std::chrono::steady_clock::now() >= watch->deadline) {
            sink->cancel();
            break;
        }
    }
}

// Ends the watchdog when the writer ends, also when the writer is aborted.
struct WriteWatchStop {
    ~WriteWatchStop()
    {
        watch->is_done = true;
        watch->timer.cancel();
    }
    std::shared_ptr<WriteWatch> watch;
};

std::uint32_t permits_for(std::string const& text)
{
    return static_cast<std::uint32_t>(std::max<std::size_t>(text.size(), 1));
}

}

Outbox::Outbox(std::shared_ptr<detail::OutboxSenders> senders)
    : senders_(std::move(senders))
{
}

detail::OutboxCore& Outbox::core() const { return *senders_->core; }

bool Outbox::is_overflowed() const { return core().overflowed.load(std::memory_order_acquire); }

std::size_t Outbox::queued_frames() const
{
    std::lock_guard lock(core().mutex);
    return core().queue.size();
}

std::size_t Outbox::queued_bytes() const
{
    std::lock_guard lock(core().mutex);
    return core().limits.budget_bytes - core().budget_available;
}

struct OutboxReceiver::State {
    std::shared_ptr<OutboxCore> core;
    common::async::WatchReceiver<std::uint64_t> wakeup;
};

OutboxReceiver::OutboxReceiver(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

OutboxReceiver::OutboxReceiver(OutboxReceiver&&) noexcept = default;
OutboxReceiver& OutboxReceiver::operator=(OutboxReceiver&&) noexcept = default;

OutboxReceiver::~OutboxReceiver()
{
    if (!state_)
        return;
    auto& core = *state_->core;
    std::deque<detail::OutboxEntry> dropped;
    {
        std::lock_guard lock(core.mutex);
        core.is_receiver_alive = false;
        dropped.swap(core.queue);
        core.budget_available = core.limits.budget_bytes;
    }
    core.space_freed.notify_all();
}

OutboxPair make_outbox(OutboxLimits limits)
{
    auto core = std::make_shared<OutboxCore>(limits);
    auto receiver_state = std::make_unique<OutboxReceiver::State>(
        OutboxReceiver::State { .core = core, .wakeup = core->wakeup.sender.subscribe() });
    return OutboxPair {
        .outbox = Outbox(std::make_shared<detail::OutboxSenders>(core)),
        .receiver = OutboxReceiver(std::move(receiver_state)),
    };
}

std::string json_to_ws_text(common::json::Value const& value) { return common::json::write(value); }

bool outbox_push(Outbox const& outbox, std::string text)
{
    auto& core = outbox.core();
    if (core.overflowed.load(std::memory_order_acquire))
        return false;
    if (text.size() > core.limits.max_frame_bytes) {
        core.overflow();
        return false;
    }
    std::uint32_t const permits = permits_for(text);
    bool wake_writer = false;
    {
        std::unique_lock lock(core.mutex);
        if (core.budget_available < permits || !core.is_receiver_alive || core.queue.size() >= core.limits.queue_frames) {
            lock.unlock();
            core.overflow();
            return false;
        }
        core.budget_available -= permits;
        core.queue.push_back(detail::OutboxEntry { .text = std::move(text), .permits = permits });
        wake_writer = std::exchange(core.is_writer_waiting, false);
    }
    if (wake_writer)
        core.raise_wakeup();
    return true;
}

void outbox_push_blocking(Outbox const& outbox, std::string text, std::chrono::milliseconds timeout)
{
    auto& core = outbox.core();
    if (core.overflowed.load(std::memory_order_acquire))
        return;
    if (text.size() > core.limits.max_frame_bytes) {
        core.overflow();
        return;
    }
    std::uint32_t const permits = permits_for(text);
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    bool wake_writer = false;
    {
        std::unique_lock lock(core.mutex);
        // Budget first, then a slot, as one wait: both come back only when the writer takes an entry
        // out (or the queue closes).
        bool const is_ready = core.space_freed.wait_until(lock, deadline, [&] {
            return !core.is_receiver_alive
                || (core.budget_available >= permits && core.queue.size() < core.limits.queue_frames);
        });
        if (!is_ready || !core.is_receiver_alive) {
            lock.unlock();
            core.overflow();
            return;
        }
        core.budget_available -= permits;
        core.queue.push_back(detail::OutboxEntry { .text = std::move(text), .permits = permits });
        wake_writer = std::exchange(core.is_writer_waiting, false);
    }
    if (wake_writer)
        core.raise_wakeup();
}

boost::asio::awaitable<std::optional<std::string>> outbox_next(OutboxReceiver& receiver)
{
    auto core = receiver.state_->core;
    for (;;) {
        if (core->overflowed.load(std::memory_order_acquire))
            co_return std::nullopt;
        {
            std::unique_lock lock(core->mutex);
            if (!core->queue.empty()) {
                detail::OutboxEntry entry = std::move(core->queue.front());
                core->queue.pop_front();
                core->budget_available += entry.permits;
                lock.unlock();
                core->space_freed.notify_all();
                co_return std::move(entry.text);
            }
            if (!core->are_senders_alive)
                co_return std::nullopt;
            core->is_writer_waiting = true;
        }
        auto woken = co_await receiver.state_->wakeup.changed();
        if (!woken)
            co_return std::nullopt; // the core holds the sender, so this does not happen
    }
}

boost::asio::awaitable<void> outbox_writer(
    OutboxReceiver receiver, std::shared_ptr<WsConnection> sink, WsTimings timings)
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto watch = std::make_shared<WriteWatch>(executor);
    boost::asio::co_spawn(executor, watch_writes(watch, sink, timings.outbox_send_timeout), boost::asio::detached);
    WriteWatchStop const stop_watch { watch };
    for (;;) {
        auto message = co_await outbox_next(receiver);
        if (!message)
            break;
        watch->deadline = std::chrono::steady_clock::now() + timings.outbox_send_timeout;
        watch->is_writing = true;
        auto written = co_await sink->write_text(std::move(*message));
        watch->is_writing = false;
        if (!written)
            break;
    }
    co_await common::async::with_timeout(timings.outbox_close_timeout, sink->close());
}

}
