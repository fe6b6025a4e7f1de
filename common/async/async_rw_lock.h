// A read-write lock for tasks: many holders share it, or one holds it exclusively (the output gate:
// tool calls take it shared, the protected browser exclusively). Waiting suspends the task, so it
// may be held across waits.
//
// Fair and writer-safe: requests are served in arrival order; once a task waits for exclusive use,
// later shared requests queue behind it, so a stream of readers cannot starve a writer. Consecutive
// shared requests at the front are granted together. A waiting task that is cancelled leaves the
// queue, and the tasks it was holding up are served; if the lock was handed to it just before the
// cancellation, it still receives the guard, which releases as it unwinds.
//
// Threads: lock() and lock_shared() from tasks on any executor; try_* from any thread; guards may be
// released on any thread. The lock must outlive its guards and waiters.
#pragma once

#include "common/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace zarn::common::async {

class AsyncRwLock : private detail::WaitList::Owner {
public:
    class SharedGuard {
    public:
        SharedGuard(SharedGuard&& other) noexcept;
        SharedGuard& operator=(SharedGuard&& other) noexcept;
        ~SharedGuard();

        void unlock();
        bool owns_lock() const { return lock_ != nullptr; }

    private:
        friend class AsyncRwLock;
        explicit SharedGuard(AsyncRwLock* lock)
            : lock_(lock)
        {
        }

        AsyncRwLock* lock_;
    };

    class ExclusiveGuard {
    public:
        ExclusiveGuard(ExclusiveGuard&& other) noexcept;
        ExclusiveGuard& operator=(ExclusiveGuard&& other) noexcept;
        ~ExclusiveGuard();

        void unlock();
        bool owns_lock() const { return lock_ != nullptr; }

    private:
        friend class AsyncRwLock;
        explicit ExclusiveGuard(AsyncRwLock* lock)
            : lock_(lock)
        {
        }

        AsyncRwLock* lock_;
    };

    AsyncRwLock();
    AsyncRwLock(AsyncRwLock const&) = delete;
    AsyncRwLock& operator=(AsyncRwLock const&) = delete;

    boost::asio::awaitable<SharedGuard> lock_shared();
    boost::asio::awaitable<ExclusiveGuard> lock();
    std::optional<SharedGuard> try_lock_shared();
    std::optional<ExclusiveGuard> try_lock();

private:
    void unlock_shared();
    void unlock();
    // Hands the lock to waiters from the front of the queue; the lock is held.
    void grant_waiters();
    void on_waiter_left() override { grant_waiters(); }

    // Its mutex guards shared_holders_ and is_exclusively_held_.
    detail::WaitList waiters_;
    std::size_t shared_holders_ = 0;
    bool is_exclusively_held_ = false;
};

}
