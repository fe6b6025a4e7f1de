/*
 * Keeps the count of free permits and the queue of waiting tasks under one mutex, the wait list's.
 * Acquiring takes permits off the count and wraps them in a Permit; releasing that Permit adds
 * them back and, under the same lock, serves the queue from its front. A newcomer is refused or
 * queued while others wait, even if its request would fit.
 */
#include "common/async/semaphore.h"

#include <cassert>
#include <utility>

namespace zarn::common::async {

Semaphore::Permit::Permit(Permit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr))
    , count_(std::exchange(other.count_, 0))
{
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept
{
    // Without this test a self-move would give the permits back and leave the object empty.
    if (this != &other) {
        release();
        semaphore_ = std::exchange(other.semaphore_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

Semaphore::Permit::~Permit()
{
    release();
}

void Semaphore::Permit::release()
{
    // Clearing the pointer first makes a second release, or the destructor after an early one, do
    // nothing.
    if (auto* semaphore = std::exchange(semaphore_, nullptr))
        semaphore->release(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits)
    : waiters_(this)
    , total_(permits)
    , available_(permits)
{
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t count)
{
    assert(count >= 1 && count <= total_ && "Semaphore::acquire: request can never be served");
    auto lock = waiters_.lock();
    if (waiters_.empty() && available_ >= count) {
        available_ -= count;
        lock.unlock();
        co_return Permit(this, count);
    }
    // grant_waiters() takes the permits off for this task before it wakes it.
    co_await waiters_.wait(lock, count);
    co_return Permit(this, count);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t count)
{
    assert(count >= 1 && "Semaphore::try_acquire: zero permits");
    auto lock = waiters_.lock();
    if (!waiters_.empty() || available_ < count)
        return std::nullopt;
    available_ -= count;
    return Permit(this, count);
}

std::size_t Semaphore::available_permits() const
{
    auto lock = waiters_.lock();
    return available_;
}

void Semaphore::release(std::size_t count)
{
    auto lock = waiters_.lock();
    available_ += count;
    grant_waiters();
}

void Semaphore::grant_waiters()
{
    // With 3 permits free and requests for 2, 2 and 1 queued, the first is granted and leaves 1;
    // the second does not fit, so the last waits behind it.
    while (!waiters_.empty() && waiters_.front_request() <= available_) {
        available_ -= waiters_.front_request();
        waiters_.wake_front();
    }
}

}
