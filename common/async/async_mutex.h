// A mutual-exclusion lock for tasks: waiting for it suspends the task instead of blocking a worker
// thread, so it may be held across waits (unlike std::mutex, which must never be held across a
// co_await).
//
//     auto guard = co_await catalog_lock.lock();
//     ... // exclusive until `guard` goes
//
// Fair: waiting tasks get the lock in the order they asked for it; an unlock hands the lock straight
// to the next waiter, so a newcomer cannot overtake. A waiting task that is cancelled leaves the
// queue and the lock stays usable; if the lock was handed to it just before the cancellation, it
// still receives the guard, which releases the lock as it unwinds.
//
// Threads: lock() from tasks on any executor, try_lock() from any thread; a Guard may be released on
// any thread. Holding the lock while waiting for the UI thread is a deadlock risk (see design).
// The mutex must outlive its guards and waiters.
#pragma once

#include "common/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace zarn::common::async {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();

        // Releases early; the guard owns nothing afterwards.
        void unlock();
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex)
            : mutex_(mutex)
        {
        }

        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(AsyncMutex const&) = delete;
    AsyncMutex& operator=(AsyncMutex const&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The lock if it is free and nobody waits for it.
    std::optional<Guard> try_lock();

private:
    void unlock();

    // Its mutex guards is_locked_.
    detail::WaitList waiters_;
    bool is_locked_ = false;
};

// A guard that owns a share of its mutex, so that it may outlive the task that took it (a lock taken
// in one task and handed to another). Releases on destruction or unlock().
class OwnedAsyncGuard {
public:
    OwnedAsyncGuard(std::shared_ptr<AsyncMutex> mutex, AsyncMutex::Guard guard) noexcept
        : mutex_(std::move(mutex))
        , guard_(std::move(guard))
    {
    }
    OwnedAsyncGuard(OwnedAsyncGuard&&) noexcept = default;
    OwnedAsyncGuard& operator=(OwnedAsyncGuard&&) noexcept = default;

    void unlock() { guard_.unlock(); }
    bool owns_lock() const { return guard_.owns_lock(); }

private:
    // Declared first, so the guard releases before the share of the mutex goes.
    std::shared_ptr<AsyncMutex> mutex_;
    AsyncMutex::Guard guard_;
};

// Waits for `mutex` like lock(), and hands back an owning guard.
boost::asio::awaitable<OwnedAsyncGuard> lock_owned(std::shared_ptr<AsyncMutex> mutex);

}
