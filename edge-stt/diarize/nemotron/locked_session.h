// An ONNX Runtime session behind a lock of its own, for the two sessions of the streaming
// diarizer: two transcriptions may diarize at once, and each session serves one of them at a time.
//
// Like a poisoning lock, it remembers a holder that ended abnormally: when an exception leaves a
// scope while it holds the guard, the session may have been left half-used, so every later
// `lock` refuses it. An error returned normally releases the lock as usual.
//
// Threads: `lock` may be called from any thread; the guard must be released on the thread that
// holds it. Not movable (it owns a mutex); hold it in a stable place.
#pragma once

#include "edge-stt/onnx/session.h"

#include <mutex>
#include <optional>

namespace zarn::stt {

class LockedSession {
public:
    explicit LockedSession(onnx::Session session);

    LockedSession(LockedSession const&) = delete;
    LockedSession& operator=(LockedSession const&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        ~Guard();

        onnx::Session const& session() const { return owner_->session_; }

    private:
        friend class LockedSession;
        Guard(LockedSession& owner, std::unique_lock<std::mutex> lock);

        LockedSession* owner_;
        std::unique_lock<std::mutex> lock_;
        // Exceptions in flight when the guard was taken; more at release means one is leaving.
        int exceptions_at_entry_;
    };

    // Waits for the lock. None when an earlier holder ended abnormally while holding it.
    std::optional<Guard> lock();

private:
    std::mutex mutex_; // guards session_ runs and poisoned_
    onnx::Session session_;
    bool poisoned_ = false;
};

}
