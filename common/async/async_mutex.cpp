/*
 * Tracks ownership with one flag under the wait list's own mutex. A free lock with an empty queue
 * is taken at once; otherwise the task queues, and the flag stays set while ownership passes to
 * it.
 */
#include "common/async/async_mutex.h"

#include <utility>

namespace zarn::common::async {

AsyncMutex::Guard::Guard(Guard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr))
{
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        // The lock held so far goes first; overwriting mutex_ alone would leave it locked for
        // good.
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

AsyncMutex::Guard::~Guard()
{
    unlock();
}

void AsyncMutex::Guard::unlock()
{
    if (auto* mutex = std::exchange(mutex_, nullptr))
        mutex->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock()
{
    auto lock = waiters_.lock();
    if (!is_locked_ && waiters_.empty()) {
        is_locked_ = true;
        lock.unlock();
        co_return Guard(this);
    }
    // unlock() hands the lock over before it wakes this task.
    co_await waiters_.wait(lock);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    auto lock = waiters_.lock();
    if (is_locked_ || !waiters_.empty())
        return std::nullopt;
    is_locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock()
{
    auto lock = waiters_.lock();
    // With waiters, is_locked_ stays true, so a try_lock() arriving before the woken task runs
    // still fails.
    if (waiters_.empty())
        is_locked_ = false;
    else
        waiters_.wake_front();
}

boost::asio::awaitable<OwnedAsyncGuard> lock_owned(std::shared_ptr<AsyncMutex> mutex)
{
    auto guard = co_await mutex->lock();
    co_return OwnedAsyncGuard(std::move(mutex), std::move(guard));
}

}
