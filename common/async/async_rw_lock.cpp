/*
 * Admits holders by a shared count and an exclusive flag, both changed under the wait list's
 * mutex. A request that fits the current state and finds the queue empty is admitted on the spot;
 * others queue with their kind. Releases run grant_waiters(), which records the new holder before
 * waking it, so a woken task only has to build its guard.
 */
#include "common/async/async_rw_lock.h"

#include <cstdint>
#include <utility>

namespace zarn::common::async {

namespace {

// What a queued request asks for, as the wait list's request value.
constexpr std::uint64_t shared_request = 0;
constexpr std::uint64_t exclusive_request = 1;

}

AsyncRwLock::SharedGuard::SharedGuard(SharedGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr))
{
}

AsyncRwLock::SharedGuard& AsyncRwLock::SharedGuard::operator=(SharedGuard&& other) noexcept
{
    // On self-assignment, unlock() would give up the lock and leave this guard empty.
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

AsyncRwLock::SharedGuard::~SharedGuard()
{
    unlock();
}

void AsyncRwLock::SharedGuard::unlock()
{
    // Clearing lock_ first makes a second unlock(), or the destructor after an early one, do
    // nothing; otherwise shared_holders_ would be decremented twice for one holder.
    if (auto* lock = std::exchange(lock_, nullptr))
        lock->unlock_shared();
}

AsyncRwLock::ExclusiveGuard::ExclusiveGuard(ExclusiveGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr))
{
}

AsyncRwLock::ExclusiveGuard& AsyncRwLock::ExclusiveGuard::operator=(ExclusiveGuard&& other) noexcept
{
    if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

AsyncRwLock::ExclusiveGuard::~ExclusiveGuard()
{
    unlock();
}

void AsyncRwLock::ExclusiveGuard::unlock()
{
    if (auto* lock = std::exchange(lock_, nullptr))
        lock->unlock();
}

// Registers itself as the list's owner for on_waiter_left(): an exclusive request that gives up
// may have been all that held back the shared ones behind it.
AsyncRwLock::AsyncRwLock()
    : waiters_(this)
{
}

boost::asio::awaitable<AsyncRwLock::SharedGuard> AsyncRwLock::lock_shared()
{
    auto lock = waiters_.lock();
    if (!is_exclusively_held_ && waiters_.empty()) {
        ++shared_holders_;
        lock.unlock();
        co_return SharedGuard(this);
    }
    // grant_waiters() counts this task as a holder before it wakes it.
    co_await waiters_.wait(lock, shared_request);
    co_return SharedGuard(this);
}

boost::asio::awaitable<AsyncRwLock::ExclusiveGuard> AsyncRwLock::lock()
{
    auto lock = waiters_.lock();
    if (!is_exclusively_held_ && shared_holders_ == 0 && waiters_.empty()) {
        is_exclusively_held_ = true;
        lock.unlock();
        co_return ExclusiveGuard(this);
    }
    co_await waiters_.wait(lock, exclusive_request);
    co_return ExclusiveGuard(this);
}

std::optional<AsyncRwLock::SharedGuard> AsyncRwLock::try_lock_shared()
{
    auto lock = waiters_.lock();
    if (is_exclusively_held_ || !waiters_.empty())
        return std::nullopt;
    ++shared_holders_;
    return SharedGuard(this);
}

std::optional<AsyncRwLock::ExclusiveGuard> AsyncRwLock::try_lock()
{
    auto lock = waiters_.lock();
    if (is_exclusively_held_ || shared_holders_ != 0 || !waiters_.empty())
        return std::nullopt;
    is_exclusively_held_ = true;
    return ExclusiveGuard(this);
}

void AsyncRwLock::unlock_shared()
{
    auto lock = waiters_.lock();
    --shared_holders_;
    grant_waiters();
}

void AsyncRwLock::unlock()
{
    auto lock = waiters_.lock();
    is_exclusively_held_ = false;
    grant_waiters();
}

void AsyncRwLock::grant_waiters()
{
    // With nobody holding and shared, shared, exclusive queued, two passes raise shared_holders_
    // to 2 and the third returns. The second release brings it to 0, and the exclusive request is
    // granted, which ends the loop.
    while (!waiters_.empty() && !is_exclusively_held_) {
        if (waiters_.front_request() == exclusive_request) {
            if (shared_holders_ != 0)
                return;
            is_exclusively_held_ = true;
        } else {
            ++shared_holders_;
        }
        waiters_.wake_front();
    }
}

}
