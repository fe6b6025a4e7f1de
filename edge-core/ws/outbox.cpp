#include "edge-core/ws/outbox.h"

#include "common/async/executor.h"
#include "common/async/parked_wait.h"
#include "common/async/timeout.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace zarn::edge {

namespace detail {

struct OutboxEntry {
    std::string text;
    // The budget the entry holds: max(length, 1), so that an empty message still counts.
    std::uint32_t permits;
};

// How a waiting writer is resumed. A push resumes it at once when the pusher runs on a thread of
// the writer's runtime (the writer then takes the message and starts its write before the push
// returns; it never ends there, as every write and the close complete later), so a message costs
// no pass through the runtime's queue; a pusher on another thread queues the writer's step. The
// other wake-ups (an overflow, the last sender gone, a cancellation) always queue it, so that no
// writer runs inside a cancellation handler or a destructor.
enum class WriterWake {
    Continue,
    Queue,
};

using WriterResume = std::move_only_function<void(boost::system::error_code, WriterWake)>;

struct OutboxCore final : common::async::detail::ParkedWait {
    explicit OutboxCore(OutboxLimits limits_)
        : limits(limits_)
        , budget_available(limits_.budget_bytes)
    {
    }

    // Takes the writer's wait out, if it waits; the caller holds the mutex and resumes the writer
    // after releasing it.
    [[nodiscard]] WriterResume take_writer_locked() { return std::exchange(writer_resume, nullptr); }

    void wake_writer()
    {
        WriterResume resume;
        {
            std::lock_guard lock(mutex);
            resume = take_writer_locked();
        }
        if (resume)
            resume({}, WriterWake::Queue);
    }

    // Marks the outbox overflowed and wakes the writer, which then closes the connection. The mark
    // is set before the lock is taken, so a writer that checks it under the lock cannot miss it
    // and go to sleep.
    void overflow()
    {
        overflowed.store(true, std::memory_order_release);
        wake_writer();
    }

    // Whether a message of `permits` fits now; under the mutex, so that no other pusher takes the
    // room in between (the writer only ever adds room).
    bool has_room_locked(std::uint32_t permits) const
    {
        return budget_available.load() >= permits && frames_waiting.load() < limits.queue_frames;
    }

    // Queues an entry that has_room_locked accepted.
    void queue_locked(std::string text, std::uint32_t permits)
    {
        budget_available.fetch_sub(permits);
        frames_waiting.fetch_add(1);
        queue.push_back(OutboxEntry { .text = std::move(text), .permits = permits });
    }

    // The writer hands a message on: its slot and budget come back, and blocking pushers that wait
    // for room hear of it. No lock unless one waits: a pusher counts itself in blocked_pushers
    // before it checks for room, and the writer looks at that count after it gave the room back
    // (both sequentially consistent), so one of the two always sees the other.
    void release(std::uint32_t permits)
    {
        budget_available.fetch_add(permits);
        frames_waiting.fetch_sub(1);
        if (blocked_pushers.load() > 0) {
            {
                std::lock_guard lock(mutex);
            }
            space_freed.notify_all();
        }
    }

    OutboxLimits const limits;
    std::atomic<bool> overflowed { false };

    // The room of the outbox: budget and slots are taken by pushers under the mutex and given back
    // by the writer without it, as it hands each message on. A message counts until then, both
    // while it waits in `queue` and while it waits in the writer's own batch.
    std::atomic<std::size_t> budget_available;
    std::atomic<std::size_t> frames_waiting { 0 };
    // Blocking pushers waiting on space_freed.
    std::atomic<std::size_t> blocked_pushers { 0 };

    std::mutex mutex;                    // guards everything below
    std::condition_variable space_freed; // blocking pushers wait on it
    std::deque<OutboxEntry> queue;
    bool is_receiver_alive = true;
    bool are_senders_alive = true;
    // The writer's wait, set when it found nothing to do and suspended: whoever changes what the
    // writer looks at (a push, an overflow, the last sender gone) takes it out and resumes the
    // writer, so that pushes to a busy writer pay nothing for the wake-up. Checking and waiting
    // happen under this mutex, so a wake-up cannot be lost in between.
    WriterResume writer_resume;
    // Tells the writer's waits apart, so that a late cancellation cannot end a newer wait.
    std::uint64_t writer_wait_id = 0;
    // Registered at the writer's first wait, so that a writer still waiting when its runtime goes
    // is destroyed with it (abandon()).
    common::async::detail::Parking writer_parking;

    void abandon() override
    {
        // Destroyed after the lock is released: the writer's frame holds this core.
        WriterResume abandoned;
        std::lock_guard lock(mutex);
        abandoned = take_writer_locked();
    }
};

// Shared by every copy of one Outbox; the last copy gone closes the senders' side of the queue.
struct OutboxSenders {
    explicit OutboxSenders(std::shared_ptr<OutboxCore> core_)
        : core(std::move(core_))
    {
    }
    ~OutboxSenders()
    {
        WriterResume resume;
        {
            std::lock_guard lock(core->mutex);
            core->are_senders_alive = false;
            resume = core->take_writer_locked();
        }
        if (resume)
            resume({}, detail::WriterWake::Queue);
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

// Ends the writer's wait when its task is cancelled (the connection ends), unless the wait was
// resumed or replaced by a newer one first.
class CancelWriterWait {
public:
    CancelWriterWait(std::shared_ptr<OutboxCore> core, std::uint64_t wait_id)
        : core_(std::move(core))
        , wait_id_(wait_id)
    {
    }

    void operator()(boost::asio::cancellation_type type)
    {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))
            == cancellation_type::none)
            return;
        detail::WriterResume resume;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->writer_wait_id == wait_id_)
                resume = core_->take_writer_locked();
        }
        if (resume)
            resume(boost::asio::error::operation_aborted, detail::WriterWake::Queue);
    }

private:
    std::shared_ptr<OutboxCore> core_;
    std::uint64_t wait_id_;
};

// Suspends the writer until something for it changes; `lock` holds the core's mutex and is released
// once the wait is in place. The writer resumes on its own executor (see WriterWake): through
// dispatch for a push, which runs it inside the push when the pusher is on one of the runtime's
// threads, and through defer otherwise: the writer continues the waker's work, so it follows on
// the waker's thread once the waker's step ends instead of waking another thread for it.
boost::asio::awaitable<void> wait_for_writer_work(std::shared_ptr<OutboxCore> core, std::unique_lock<std::mutex>& lock)
{
    auto initiate = [core, &lock](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        common::async::Executor const parked_on = boost::asio::get_associated_executor(handler);
        std::uint64_t const wait_id = ++core->writer_wait_id;
        // Only the handler is held (its executor is asked for when it resumes), so that the wait
        // fits the function's own storage instead of costing an allocation per wait.
        core->writer_resume
            = [handler = std::move(handler)](boost::system::error_code outcome, detail::WriterWake wake) mutable {
                  auto executor = boost::asio::get_associated_executor(handler);
                  auto step = [handler = std::move(handler), outcome]() mutable { std::move(handler)(outcome); };
                  if (wake == detail::WriterWake::Continue)
                      boost::asio::dispatch(executor, std::move(step));
                  else
                      boost::asio::defer(executor, std::move(step));
              };
        if (slot.is_connected())
            slot.template emplace<CancelWriterWait>(core, wait_id);
        core->writer_parking.park(parked_on, core);
        lock.unlock();
    };
    co_await boost::asio::async_initiate<boost::asio::use_awaitable_t<> const&, void(boost::system::error_code)>(
        std::move(initiate), boost::asio::use_awaitable);
}

}

Outbox::Outbox(std::shared_ptr<detail::OutboxSenders> senders)
    : senders_(std::move(senders))
{
}

detail::OutboxCore& Outbox::core() const
{
    return *senders_->core;
}

bool Outbox::is_overflowed() const
{
    return core().overflowed.load(std::memory_order_acquire);
}

std::size_t Outbox::queued_frames() const
{
    return core().frames_waiting.load();
}

std::size_t Outbox::queued_bytes() const
{
    return core().limits.budget_bytes - core().budget_available.load();
}

std::size_t Outbox::max_frame_bytes() const
{
    return core().limits.max_frame_bytes;
}

struct OutboxReceiver::State {
    std::shared_ptr<OutboxCore> core;
    // The messages the writer took out of the queue at its last wake-up and has not handed on yet;
    // they still hold their slots and budget.
    std::deque<detail::OutboxEntry> batch {};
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
        core.frames_waiting = 0;
    }
    core.space_freed.notify_all();
}

OutboxPair make_outbox(OutboxLimits limits)
{
    auto core = std::make_shared<OutboxCore>(limits);
    auto receiver_state = std::make_unique<OutboxReceiver::State>(OutboxReceiver::State { .core = core });
    return OutboxPair {
        .outbox = Outbox(std::make_shared<detail::OutboxSenders>(core)),
        .receiver = OutboxReceiver(std::move(receiver_state)),
    };
}

std::string json_to_ws_text(common::json::Value const& value)
{
    return common::json::write(value);
}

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
    detail::WriterResume resume;
    {
        std::unique_lock lock(core.mutex);
        if (!core.is_receiver_alive || !core.has_room_locked(permits)) {
            lock.unlock();
            core.overflow();
            return false;
        }
        core.queue_locked(std::move(text), permits);
        resume = core.take_writer_locked();
    }
    if (resume)
        resume({}, detail::WriterWake::Continue);
    return true;
}

namespace {

// Queues `texts` in order from a thread that may block, each waiting up to `timeout` for room. The
// writer is woken once, after the last one, unless a message must wait for room: then the writer
// is woken first, as only it makes room. The first message that cannot be queued overflows the
// outbox; it and the rest are dropped.
void push_blocking_in_order(OutboxCore& core, std::span<std::string> texts, std::chrono::milliseconds timeout)
{
    if (texts.empty())
        return;
    detail::WriterResume resume;
    auto const fail = [&core, &resume](std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        core.overflow();
        // A writer taken out for the messages queued before is woken too; it finds the mark.
        if (resume)
            resume({}, detail::WriterWake::Queue);
    };
    std::unique_lock lock(core.mutex);
    for (auto& text : texts) {
        if (core.overflowed.load(std::memory_order_acquire))
            break;
        if (text.size() > core.limits.max_frame_bytes)
            return fail(lock);
        std::uint32_t const permits = permits_for(text);
        if (core.is_receiver_alive && !core.has_room_locked(permits)) {
            // The writer must run to make room: wake it now if it waits, also when it was taken
            // out for the messages queued before.
            auto waiting = resume ? std::exchange(resume, nullptr) : core.take_writer_locked();
            if (waiting) {
                lock.unlock();
                waiting({}, detail::WriterWake::Continue);
                lock.lock();
            }
            // Budget first, then a slot, as one wait: both come back only when the writer hands a
            // message on (or the queue closes).
            auto const deadline = std::chrono::steady_clock::now() + timeout;
            core.blocked_pushers.fetch_add(1);
            core.space_freed.wait_until(
                lock, deadline, [&] { return !core.is_receiver_alive || core.has_room_locked(permits); });
            core.blocked_pushers.fetch_sub(1);
        }
        if (!core.is_receiver_alive || !core.has_room_locked(permits))
            return fail(lock);
        core.queue_locked(std::move(text), permits);
        if (!resume)
            resume = core.take_writer_locked();
    }
    lock.unlock();
    if (resume)
        resume({}, detail::WriterWake::Continue);
}

}

void outbox_push_blocking(Outbox const& outbox, std::string text, std::chrono::milliseconds timeout)
{
    push_blocking_in_order(outbox.core(), std::span(&text, 1), timeout);
}

void outbox_push_all_blocking(Outbox const& outbox, std::vector<std::string>& texts, std::chrono::milliseconds timeout)
{
    push_blocking_in_order(outbox.core(), texts, timeout);
    texts.clear();
}

boost::asio::awaitable<std::optional<std::string>> outbox_next(OutboxReceiver& receiver)
{
    auto& state = *receiver.state_;
    auto& core = *state.core;
    for (;;) {
        if (core.overflowed.load(std::memory_order_acquire))
            co_return std::nullopt;
        if (!state.batch.empty()) {
            detail::OutboxEntry entry = std::move(state.batch.front());
            state.batch.pop_front();
            core.release(entry.permits);
            co_return std::move(entry.text);
        }
        std::unique_lock lock(core.mutex);
        if (core.overflowed.load(std::memory_order_acquire))
            co_return std::nullopt;
        if (!core.queue.empty()) {
            // Everything waiting comes out at once; each message still holds its room until it is
            // handed on above.
            state.batch.swap(core.queue);
            continue;
        }
        if (!core.are_senders_alive)
            co_return std::nullopt;
        // Releases the lock once the wait is in place; a cancelled wait throws operation_aborted.
        co_await wait_for_writer_work(state.core, lock);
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
