// An unbounded multi-producer, single-consumer queue: any number of senders put values in without
// waiting, one receiver takes them out in the order they were sent.
//
//     auto [sender, receiver] = make_channel<std::string>();
//     auto other = sender;                       // senders are copied to give others a way in
//     sender.send("parakeet");                   // never waits
//     auto next = co_await receiver.receive();   // std::expected<std::string, ReceiveError>
//
// The channel closes when the last sender is gone: the receiver still gets every value that was
// sent, then ReceiveError::Closed. A receiver dropped first makes send() hand the value back.
//
// The bounded form holds at most `capacity` values and its senders still never wait: try_send()
// refuses a value with TrySendError::Full while that many are queued (and with Closed once the
// receiver is gone), handing it back. A queue that must not grow without limit and whose senders
// must not stall (a connection's outgoing frames) uses it:
//
//     auto [sender, receiver] = make_bounded_channel<std::string>(64);
//     if (auto refused = sender.try_send(frame); !refused)
//         fail(refused.error().reason == TrySendError::Full ? "queue full" : "receiver gone");
//
// send() is for unbounded channels only (asserted); try_send() works on both.
//
// Threads: senders and the receiver may live on different threads and executors; each object is
// used by one thread or task at a time, except that send(), try_send() and is_closed() may be
// called on one sender from several threads at once (they only read the sender). receive() is for coroutines on the
// runtime; blocking_receive() for threads that are not runtime workers. A receive() whose task is cancelled throws
// operation_aborted and leaves the queue as it was.
#pragma once

#include "common/async/receive_error.h"
#include "common/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <utility>

namespace zarn::common::async {

template <typename T>
struct Channel;

enum class TrySendError {
    Full,   // the bounded channel already holds its capacity
    Closed, // the receiver is gone
};

// A refused value, handed back with the reason.
template <typename T>
struct TrySendFailure {
    TrySendError reason;
    T value;
};

namespace detail {

template <typename T>
struct ChannelCore {
    // Its mutex guards the fields below.
    WaitList waiters;
    // Wakes blocking receivers; coroutines wait in `waiters`.
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t sender_count = 1;
    bool is_receiver_alive = true;
    // 0: unbounded.
    std::size_t capacity = 0;
};

}

template <typename T>
class ChannelSender {
public:
    ChannelSender(ChannelSender const& other)
        : core_(other.core_)
    {
        if (core_) {
            auto lock = core_->waiters.lock();
            ++core_->sender_count;
        }
    }
    ChannelSender(ChannelSender&& other) noexcept = default;
    ChannelSender& operator=(ChannelSender other) noexcept
    {
        std::swap(core_, other.core_);
        return *this;
    }
    ~ChannelSender() { close(); }

    // Queues the value without waiting. Gives it back when the receiver is gone.
    std::expected<void, T> send(T value)
    {
        assert(core_ && "ChannelSender used after move");
        assert(core_->capacity == 0 && "ChannelSender::send on a bounded channel; use try_send");
        {
            auto lock = core_->waiters.lock();
            if (!core_->is_receiver_alive)
                return std::unexpected(std::move(value));
            core_->queue.push_back(std::move(value));
            if (!core_->waiters.empty())
                core_->waiters.wake_front();
        }
        core_->changed.notify_all();
        return {};
    }

    // Queues the value without waiting, unless the receiver is gone or a bounded channel is full.
    std::expected<void, TrySendFailure<T>> try_send(T value)
    {
        assert(core_ && "ChannelSender used after move");
        {
            auto lock = core_->waiters.lock();
            if (!core_->is_receiver_alive)
                return std::unexpected(TrySendFailure<T> { TrySendError::Closed, std::move(value) });
            if (core_->capacity != 0 && core_->queue.size() >= core_->capacity)
                return std::unexpected(TrySendFailure<T> { TrySendError::Full, std::move(value) });
            core_->queue.push_back(std::move(value));
            if (!core_->waiters.empty())
                core_->waiters.wake_front();
        }
        core_->changed.notify_all();
        return {};
    }

    // Whether the receiver is gone, so that a send would come back.
    bool is_closed() const
    {
        assert(core_ && "ChannelSender used after move");
        auto lock = core_->waiters.lock();
        return !core_->is_receiver_alive;
    }

private:
    template <typename U>
    friend Channel<U> make_channel();
    template <typename U>
    friend Channel<U> make_bounded_channel(std::size_t capacity);

    explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core)
        : core_(std::move(core))
    {
    }

    void close()
    {
        if (!core_)
            return;
        auto core = std::move(core_);
        {
            auto lock = core->waiters.lock();
            if (--core->sender_count != 0)
                return;
            core->waiters.wake_all();
        }
        core->changed.notify_all();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&& other) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~ChannelReceiver() { close(); }

    // Waits for the next value. Closed once every sender is gone and the queue is empty.
    boost::asio::awaitable<std::expected<T, ReceiveError>> receive()
    {
        assert(core_ && "ChannelReceiver::receive on a moved-from receiver");
        return receive_from(core_);
    }

    // Takes the next value if one is there: Empty while a sender may still send, Closed after.
    std::expected<T, ReceiveError> try_receive()
    {
        assert(core_ && "ChannelReceiver::try_receive on a moved-from receiver");
        auto lock = core_->waiters.lock();
        return take_locked(*core_);
    }

    // Blocks the calling thread until a value arrives or the channel closes; TimedOut after
    // `timeout`. Never on a runtime worker thread: a sender may need that thread to run.
    std::expected<T, ReceiveError> blocking_receive(std::chrono::milliseconds timeout)
    {
        assert(core_ && "ChannelReceiver::blocking_receive on a moved-from receiver");
        auto lock = core_->waiters.lock();
        auto const is_ready = [this] { return !core_->queue.empty() || core_->sender_count == 0; };
        if (!core_->changed.wait_for(lock, timeout, is_ready))
            return std::unexpected(ReceiveError::TimedOut);
        return take_locked(*core_);
    }

private:
    template <typename U>
    friend Channel<U> make_channel();
    template <typename U>
    friend Channel<U> make_bounded_channel(std::size_t capacity);

    explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core)
        : core_(std::move(core))
    {
    }

    // Bound to the shared state, not to the receiver object, so that the wait does not depend on
    // where the receiver lives.
    static boost::asio::awaitable<std::expected<T, ReceiveError>> receive_from(
        std::shared_ptr<detail::ChannelCore<T>> core)
    {
        auto lock = core->waiters.lock();
        for (;;) {
            if (!core->queue.empty() || core->sender_count == 0) {
                auto result = take_locked(*core);
                lock.unlock();
                co_return result;
            }
            co_await core->waiters.wait(lock);
            lock.lock();
        }
    }

    static std::expected<T, ReceiveError> take_locked(detail::ChannelCore<T>& core)
    {
        if (core.queue.empty())
            return std::unexpected(core.sender_count == 0 ? ReceiveError::Closed : ReceiveError::Empty);
        std::expected<T, ReceiveError> result(std::move(core.queue.front()));
        core.queue.pop_front();
        return result;
    }

    void close()
    {
        if (!core_)
            return;
        auto core = std::move(core_);
        std::deque<T> unreceived;
        auto lock = core->waiters.lock();
        core->is_receiver_alive = false;
        // Destroyed after the lock is released, in case the values' destructors are heavy.
        unreceived.swap(core->queue);
        lock.unlock();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
struct Channel {
    ChannelSender<T> sender;
    ChannelReceiver<T> receiver;
};

template <typename T>
Channel<T> make_channel()
{
    auto core = std::make_shared<detail::ChannelCore<T>>();
    auto receiver = ChannelReceiver<T>(core);
    return Channel<T> { ChannelSender<T>(std::move(core)), std::move(receiver) };
}

// A channel that holds at most `capacity` values (at least 1); fill it with try_send().
template <typename T>
Channel<T> make_bounded_channel(std::size_t capacity)
{
    assert(capacity > 0 && "make_bounded_channel with capacity 0");
    auto core = std::make_shared<detail::ChannelCore<T>>();
    core->capacity = capacity;
    auto receiver = ChannelReceiver<T>(core);
    return Channel<T> { ChannelSender<T>(std::move(core)), std::move(receiver) };
}

}
