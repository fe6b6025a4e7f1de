// The mute of one capture path (the microphone, the system's audio): set by the page's commands on
// the UI thread, read by the path's recorder thread for each buffer it takes.
//
// A recorder takes its audio in passes, up to half a second after the audio was captured, so the
// flag as it stands when a buffer is taken does not say whether the buffer was captured while muted:
// the pass right after an unmute takes what was captured before it. So a change silences every
// buffer taken until the end of the pass after the one that saw it (a change during a pass's take
// leaves audio captured before it for the next pass); the change wakes the recorder and the recorder
// takes that next pass at once, so what is said after an unmute is kept.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace zarn::desktop::recording {

class MuteSwitch {
public:
    bool load() const
    {
        std::lock_guard lock(mutex_);
        return muted_;
    }

    void store(bool muted)
    {
        std::lock_guard lock(mutex_);
        if (muted_ == muted)
            return;
        muted_ = muted;
        changed_ = true;
        // Under the lock, so that a recorder that takes its waker away no longer gets woken.
        if (wake_)
            wake_();
    }

    // Before a recording starts, while no recorder reads it: unmuted, nothing carried over from the
    // last recording (its end is no change of what the new one captures).
    void reset()
    {
        std::lock_guard lock(mutex_);
        muted_ = changed_ = carried_ = false;
    }

    // The recorder's thread: what wakes it on a change, while it records (empty: nothing).
    void on_change(std::function<void()> wake)
    {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }

    // The recorder's thread, for each buffer it takes.
    bool silences_buffer() const
    {
        std::lock_guard lock(mutex_);
        return muted_ || changed_ || carried_;
    }

    // The recorder's thread, after each pass: whether the next pass silences what it takes because
    // of a change this pass saw (then the recorder takes it at once).
    bool end_pass()
    {
        std::lock_guard lock(mutex_);
        carried_ = std::exchange(changed_, false);
        return carried_;
    }

private:
    mutable std::mutex mutex_;
    bool muted_ = false;
    // A change since the last pass ended; a change the pass before that saw.
    bool changed_ = false;
    bool carried_ = false;
    std::function<void()> wake_;
};

}
