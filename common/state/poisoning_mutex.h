// A mutual-exclusion lock around a value that remembers when a holder failed while holding it.
//
// A holder "fails" when it leaves the guard's scope by an exception. The lock is then poisoned for
// good: every later guard reports is_poisoned(), and the value stays reachable, so that each user
// decides whether to refuse ("poisoned lock: another task failed inside") or to go on regardless.
//
//     PoisoningMutex<std::vector<std::string>> notes;
//     auto guard = notes.lock();
//     if (guard.is_poisoned()) return;
//     guard->push_back(text);
//
// Threads: lock() from any thread; a guard belongs to the thread that took it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace zarn::common {

inline constexpr std::string_view poisoned_lock_error = "poisoned lock: another task failed inside";

template <typename T>
class PoisoningMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr))
            , lock_(std::move(other.lock_))
            , was_poisoned_(other.was_poisoned_)
            , exceptions_at_lock_(other.exceptions_at_lock_)
        {
        }
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_)
                owner_->is_poisoned_.store(true);
        }

        // Whether an earlier holder failed while holding the lock.
        bool is_poisoned() const { return was_poisoned_; }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Releases the lock before the end of the scope; the guard is spent afterwards.
        void unlock()
        {
            if (lock_.owns_lock())
                lock_.unlock();
            owner_ = nullptr;
        }

    private:
        friend class PoisoningMutex;
        explicit Guard(PoisoningMutex& owner)
            : owner_(&owner)
            , lock_(owner.mutex_)
            , was_poisoned_(owner.is_poisoned_.load())
            , exceptions_at_lock_(std::uncaught_exceptions())
        {
        }

        PoisoningMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        bool was_poisoned_;
        int exceptions_at_lock_;
    };

    PoisoningMutex() = default;
    explicit PoisoningMutex(T value)
        : value_(std::move(value))
    {
    }
    PoisoningMutex(PoisoningMutex const&) = delete;
    PoisoningMutex& operator=(PoisoningMutex const&) = delete;

    // Blocks until the lock is held.
    Guard lock() { return Guard(*this); }

    bool is_poisoned() const { return is_poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> is_poisoned_ { false };
    // Guarded by mutex_.
    T value_ {};
};

}
