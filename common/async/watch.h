// A channel that holds one current value: the sender replaces it, receivers read the latest one and
// can wait until it changes. Values in between may be skipped; a receiver always sees the newest.
// Suited to states (connection status, the current settings), not to events that must all arrive.
//
//     auto [sender, receiver] = make_watch<Status>(Status::Idle);
//     ... sender.send(Status::Connected);
//     if (co_await receiver.changed()) use(receiver.borrow_and_update());
//
// The sender dropped closes the channel: changed() then fails with ReceiveError::Closed once the
// receiver has seen the last value. Copy a receiver to give another task its own view; each copy
// remembers which value it has seen.
//
// Threads: sender and receivers may live on different threads and executors; each object is used by
// one thread or task at a time. changed() is for tasks on the runtime; a cancelled changed() throws
// operation_aborted and leaves the receiver usable. T is copied out under an internal lock, so keep
// it cheap to copy (or hold it in a shared_ptr).
#pragma once

#include "common/async/receive_error.h"
#include "common/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

namespace zarn::common::async {

template <typename T>
struct Watch;

namespace detail {

template <typename T>
struct WatchCore {
    explicit WatchCore(T initial)
        : value(std::move(initial))
    {
    }

    // Its mutex guards the fields below.
    WaitList waiters;
    T value;
    // Raised by every send.
    std::uint64_t version = 0;
    bool is_sender_alive = true;
    // Outside the mutex: a receiver is dropped wherever its owner goes, and that can be inside a
    // wake-up under this very mutex (a waiting coroutine destroyed during shutdown, its receiver
    // with it), which must not lock it again.
    std::atomic<std::size_t> receiver_count = 0;
};

}

template <typename T>
class WatchReceiver {
public:
    WatchReceiver(WatchReceiver const& other)
        : core_(other.core_)
        , seen_version_(other.seen_version_)
    {
        attach();
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : core_(std::move(other.core_))
        , seen_version_(other.seen_version_)
    {
    }
    WatchReceiver& operator=(WatchReceiver other) noexcept
    {
        std::swap(core_, other.core_);
        std::swap(seen_version_, other.seen_version_);
        return *this;
    }
    ~WatchReceiver() { detach(); }

    // The current value, without marking it seen.
    T borrow() const
    {
        assert(core_ && "WatchReceiver used after move");
        auto lock = core_->waiters.lock();
        return core_->value;
    }

    // The current value, marked seen.
    T borrow_and_update()
    {
        assert(core_ && "WatchReceiver used after move");
        auto lock = core_->waiters.lock();
        seen_version_ = core_->version;
        return core_->value;
    }

    // Whether a value this receiver has not seen was sent.
    bool has_changed() const
    {
        assert(core_ && "WatchReceiver used after move");
        auto lock = core_->waiters.lock();
        return core_->version != seen_version_;
    }

    // Waits until a value this receiver has not seen is there, and marks it seen (read it with
    // borrow()). Completes at once when one is there already. Closed when the sender is gone and
    // every value was seen. The receiver must stay alive until the wait ends.
    boost::asio::awaitable<std::expected<void, ReceiveError>> changed()
    {
        assert(core_ && "WatchReceiver used after move");
        auto core = core_;
        auto lock = core->waiters.lock();
        for (;;) {
            if (core->version != seen_version_) {
                seen_version_ = core->version;
                lock.unlock();
                co_return std::expected<void, ReceiveError> {};
            }
            if (!core->is_sender_alive) {
                lock.unlock();
                co_return std::unexpected(ReceiveError::Closed);
            }
            co_await core->waiters.wait(lock);
            lock.lock();
        }
    }

private:
    template <typename U>
    friend class WatchSender;
    template <typename U>
    friend Watch<U> make_watch(U initial);

    // Starts with the current value seen.
    explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core)
        : core_(std::move(core))
    {
        auto lock = core_->waiters.lock();
        ++core_->receiver_count;
        seen_version_ = core_->version;
    }

    void attach()
    {
        if (core_)
            ++core_->receiver_count;
    }

    void detach()
    {
        if (core_)
            --core_->receiver_count;
    }

    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_version_ = 0;
};

template <typename T>
class WatchSender {
public:
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept
    {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value and wakes every receiver waiting in changed(). The value is stored even when
    // no receiver exists (a later subscribe() sees it); returns whether any receiver exists.
    bool send(T value)
    {
        assert(core_ && "WatchSender used after move");
        auto lock = core_->waiters.lock();
        std::swap(core_->value, value);
        ++core_->version;
        core_->waiters.wake_all();
        bool const has_receivers = core_->receiver_count != 0;
        lock.unlock();
        // `value` now holds the replaced value and is destroyed outside the lock.
        return has_receivers;
    }

    T borrow() const
    {
        assert(core_ && "WatchSender used after move");
        auto lock = core_->waiters.lock();
        return core_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const
    {
        assert(core_ && "WatchSender used after move");
        return WatchReceiver<T>(core_);
    }

    std::size_t receiver_count() const
    {
        assert(core_ && "WatchSender used after move");
        return core_->receiver_count.load();
    }

private:
    template <typename U>
    friend Watch<U> make_watch(U initial);

    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core)
        : core_(std::move(core))
    {
    }

    void close()
    {
        if (!core_)
            return;
        auto lock = core_->waiters.lock();
        core_->is_sender_alive = false;
        core_->waiters.wake_all();
        lock.unlock();
        core_.reset();
    }

    std::shared_ptr<detail::WatchCore<T>> core_;
};

template <typename T>
struct Watch {
    WatchSender<T> sender;
    WatchReceiver<T> receiver;
};

template <typename T>
Watch<T> make_watch(T initial)
{
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    auto receiver = WatchReceiver<T>(core);
    return Watch<T> { WatchSender<T>(std::move(core)), std::move(receiver) };
}

}
