// The queue of suspended coroutines behind every waiting primitive of this folder (mutex,
// semaphore, read-write lock, one-shot, watch, stop token). Not for direct use elsewhere.
//
// A primitive keeps its own state under the list's mutex. To wait, a coroutine checks that state
// under the lock and, when it has to wait, calls wait(), which queues it and releases the lock in
// one step, so a wake-up between the check and the suspension cannot be lost. The primitive wakes
// waiters (wake_front, wake_all) while holding the lock; a woken coroutine resumes later on its
// own executor, never inside the waker's call. Each wake releases the lock for the moment it hands
// the woken waiter to its executor (an executor shutting down destroys the waiter there and then,
// and that may reach this list again), so a primitive must have its state consistent before each
// wake and read it again after.
//
// Cancellation: a waiting coroutine whose task is cancelled (JoinHandle::abort, a time-out) leaves
// the queue and wait() throws boost::system::system_error(operation_aborted) in it. A waiter that
// was woken before the cancellation reached it resumes normally: whatever the primitive handed it
// (a lock, permits, a value) is never lost. After a cancelled waiter leaves, the Owner hook runs
// under the lock, so that a semaphore or read-write lock can grant what that waiter was blocking.
//
// Destroying a list with waiters (a primitive destroyed while tasks wait on it, a bug outside
// shutdown) wakes them with operation_aborted.
//
// Threads: every member except lock()/mutex() requires the caller to hold the list's mutex.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace zarn::common::async::detail {

class WaitList {
public:
    class Owner {
    public:
        // Called with the list's mutex held after a cancelled waiter left the queue.
        virtual void on_waiter_left() = 0;

    protected:
        ~Owner() = default;
    };

    explicit WaitList(Owner* owner = nullptr);
    ~WaitList();
    WaitList(WaitList const&) = delete;
    WaitList& operator=(WaitList const&) = delete;

    // The mutex that guards the list and the owning primitive's state.
    std::mutex& mutex() const;
    std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex()); }

    // Queues the calling coroutine with `request` (the primitive's meaning: permits wanted, shared
    // or exclusive, ...) and releases `lock`, which must hold mutex(). Returns, with the lock
    // released, once a wake_* call picked this waiter; throws operation_aborted when the task was
    // cancelled first (then too the lock is released, or still held if the cancellation was
    // already pending before queueing; either way the unique_lock's destructor does the right thing).
    boost::asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock, std::uint64_t request = 0);

    bool empty() const;
    // The request of the longest-waiting coroutine; the list must not be empty.
    std::uint64_t front_request() const;
    // Removes the longest-waiting coroutine and resumes it; the list must not be empty.
    void wake_front();
    // Removes and resumes every waiting coroutine.
    void wake_all();

    // Opaque; shared with the cancellation handlers of waiting coroutines, which can outlive the list.
    struct State;

private:
    std::shared_ptr<State> state_;
};

}
