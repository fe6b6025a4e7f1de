// A channel for exactly one value: a sender that sends once and a receiver that waits for it.
// It carries a result from wherever it is produced (a blocking-pool thread, another task, a plain
// thread) to whoever waits for it; spawn() and spawn_blocking() deliver their results through it.
//
//     auto [sender, receiver] = make_one_shot<int>();
//     ... elsewhere: sender.send(42);
//     auto value = co_await receiver.receive();   // std::expected<int, ReceiveError>
//
// A sender dropped without sending closes the channel: the receiver gets ReceiveError::Closed
// instead of waiting forever. A receiver dropped first makes send() return false.
//
// Threads: the two ends may live on different threads and executors. Each end is used by one
// thread or task at a time. receive() is for coroutines on the runtime; blocking_receive() is for
// threads that are not runtime workers (the UI thread, blocking-pool threads, plain threads).
// A receive() whose task is cancelled throws operation_aborted and leaves the value, if one arrives,
// in the channel for a later receive.
#pragma once

#include "common/async/receive_error.h"
#include "common/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace zarn::common::async {

template <typename T>
struct OneShot;

namespace detail {

template <typename T>
struct OneShotCore {
    // Its mutex guards the fields below.
    WaitList waiters;
    // Wakes blocking receivers; coroutines wait in `waiters`.
    std::condition_variable changed;
    std::optional<T> value;
    // Sent, or dropped without sending.
    bool is_sender_done = false;
    bool is_receiver_alive = true;
};

}

template <typename T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&& other) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // Hands the value to the receiver; the sender is spent afterwards. Returns false, dropping the
    // value, when the receiver is gone. Sending twice is a programmer error (it also returns false).
    bool send(T value)
    {
        assert(core_ && "OneShotSender::send on a spent or moved-from sender");
        if (!core_)
            return false;
        auto core = std::move(core_);
        {
            auto lock = core->waiters.lock();
            core->is_sender_done = true;
            if (!core->is_receiver_alive)
                return false;
            core->value.emplace(std::move(value));
            core->waiters.wake_all();
        }
        core->changed.notify_all();
        return true;
    }

    // Whether a send would be dropped: the receiver is gone (or this sender is spent).
    bool is_closed() const
    {
        if (!core_)
            return true;
        auto lock = core_->waiters.lock();
        return !core_->is_receiver_alive;
    }

private:
    template <typename U>
    friend OneShot<U> make_one_shot();

    explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core)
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
            core->is_sender_done = true;
            core->waiters.wake_all();
        }
        core->changed.notify_all();
    }

    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <typename T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&& other) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneShotReceiver() { close(); }

    // Waits for the value. Closed when the sender was dropped without sending, or the value was
    // taken already.
    boost::asio::awaitable<std::expected<T, ReceiveError>> receive()
    {
        assert(core_ && "OneShotReceiver::receive on a moved-from receiver");
        return receive_from(core_);
    }

    // Takes the value if it is there: Empty while the sender may still send, Closed after.
    std::expected<T, ReceiveError> try_receive()
    {
        assert(core_ && "OneShotReceiver::try_receive on a moved-from receiver");
        auto lock = core_->waiters.lock();
        if (!core_->value && !core_->is_sender_done)
            return std::unexpected(ReceiveError::Empty);
        return take_locked(*core_);
    }

    // Blocks the calling thread until the value arrives or the channel closes. Never on a runtime
    // worker thread: the sender may need that thread to run.
    std::expected<T, ReceiveError> blocking_receive()
    {
        assert(core_ && "OneShotReceiver::blocking_receive on a moved-from receiver");
        auto lock = core_->waiters.lock();
        core_->changed.wait(lock, [this] { return core_->value || core_->is_sender_done; });
        return take_locked(*core_);
    }

    // As above, giving up with TimedOut after `timeout`.
    std::expected<T, ReceiveError> blocking_receive(std::chrono::milliseconds timeout)
    {
        assert(core_ && "OneShotReceiver::blocking_receive on a moved-from receiver");
        auto lock = core_->waiters.lock();
        if (!core_->changed.wait_for(lock, timeout, [this] { return core_->value || core_->is_sender_done; }))
            return std::unexpected(ReceiveError::TimedOut);
        return take_locked(*core_);
    }

private:
    template <typename U>
    friend OneShot<U> make_one_shot();

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core)
        : core_(std::move(core))
    {
    }

    // Bound to the shared state, not to the receiver object, so that the wait does not depend on
    // where the receiver lives.
    static boost::asio::awaitable<std::expected<T, ReceiveError>> receive_from(
        std::shared_ptr<detail::OneShotCore<T>> core)
    {
        auto lock = core->waiters.lock();
        for (;;) {
            if (core->value || core->is_sender_done) {
                auto result = take_locked(*core);
                lock.unlock();
                co_return result;
            }
            co_await core->waiters.wait(lock);
            lock.lock();
        }
    }

    static std::expected<T, ReceiveError> take_locked(detail::OneShotCore<T>& core)
    {
        if (!core.value)
            return std::unexpected(ReceiveError::Closed);
        std::expected<T, ReceiveError> result(std::move(*core.value));
        core.value.reset();
        return result;
    }

    void close()
    {
        if (!core_)
            return;
        auto core = std::move(core_);
        std::optional<T> unreceived;
        auto lock = core->waiters.lock();
        core->is_receiver_alive = false;
        // Destroyed after the lock is released, in case its destructor is heavy.
        if (core->value) {
            unreceived.emplace(std::move(*core->value));
            core->value.reset();
        }
        lock.unlock();
    }

    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <typename T>
struct OneShot {
    OneShotSender<T> sender;
    OneShotReceiver<T> receiver;
};

template <typename T>
OneShot<T> make_one_shot()
{
    auto core = std::make_shared<detail::OneShotCore<T>>();
    return OneShot<T> { OneShotSender<T>(core), OneShotReceiver<T>(core) };
}

}
