// A counting semaphore for tasks: a fixed number of permits bounds how many tasks do something at
// once ("at most 32 active"). Permits come back when the Permit object goes.
//
//     auto permit = semaphore.try_acquire();
//     if (!permit)
//         co_return std::unexpected("too many active operations");
//
// Fair: waiting tasks are served in the order they asked, a request for several permits included,
// so a large request is not starved by small ones (and small ones queue behind it). A waiting task
// that is cancelled leaves the queue; the permits it was waiting for go to the tasks behind it. If
// permits were handed to it just before the cancellation, it still receives them and gives them back
// as it unwinds.
//
// Threads: acquire() from tasks on any executor; try_acquire() and available_permits() from any
// thread; a Permit may be released on any thread. The semaphore must outlive its permits and waiters.
#pragma once

#include "common/async/wait_list.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace zarn::common::async {

class Semaphore : private detail::WaitList::Owner {
public:
    class Permit {
    public:
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();

        std::size_t count() const { return count_; }
        // Gives the permits back early.
        void release();

    private:
        friend class Semaphore;
        Permit(Semaphore* semaphore, std::size_t count)
            : semaphore_(semaphore)
            , count_(count)
        {
        }

        Semaphore* semaphore_;
        std::size_t count_;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

    // Waits until `count` permits are free and it is this task's turn. `count` must be between 1 and
    // the semaphore's total (a larger request could never be served).
    boost::asio::awaitable<Permit> acquire(std::size_t count = 1);
    // The permits if they are free now and nobody waits before this caller.
    std::optional<Permit> try_acquire(std::size_t count = 1);

    std::size_t available_permits() const;

private:
    void release(std::size_t count);
    // Hands free permits to waiters from the front of the queue; the lock is held.
    void grant_waiters();
    void on_waiter_left() override { grant_waiters(); }

    // Its mutex guards available_.
    detail::WaitList waiters_;
    std::size_t const total_;
    std::size_t available_;
};

}
