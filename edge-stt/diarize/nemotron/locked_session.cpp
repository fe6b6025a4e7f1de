/*
 * Hands out the session through a move-only guard and marks it unusable when an exception unwinds
 * through that guard.
 */
#include "edge-stt/diarize/nemotron/locked_session.h"

#include <exception>
#include <utility>

namespace zarn::stt {

LockedSession::LockedSession(onnx::Session session)
    : session_(std::move(session))
{
}

LockedSession::Guard::Guard(LockedSession& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner)
    , lock_(std::move(lock))
    , exceptions_at_entry_(std::uncaught_exceptions())
{
}

// The moved-from guard no longer owns the lock, so its destructor does nothing.
LockedSession::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_)
    , lock_(std::move(other.lock_))
    , exceptions_at_entry_(other.exceptions_at_entry_)
{
}

LockedSession::Guard::~Guard()
{
    // Runs before lock_ is destroyed, so the flag is written under the mutex.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_ = true;
}

std::optional<LockedSession::Guard> LockedSession::lock()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_)
        return std::nullopt;
    return Guard(*this, std::move(lock));
}

}
