// The queue that carries work from any thread to the UI thread, in the order it was posted.
//
// Both shells use it: the GTK shell wakes its main loop when the queue gets work, the fake shell
// lets the test drain it. Responders and channels keep the queue alive through a shared pointer, so
// a late settlement after the shell has gone finds a closed queue and is dropped instead of
// reaching freed memory.
//
// Thread rules: post() from any thread; run_pending() and close() on the UI thread only. The
// wake function is called from the posting thread, outside the queue's lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zarn::platform::shell {

class UiQueue {
public:
    using Work = std::function<void()>;

    // `wake` is called when the queue gets work while no wake-up is outstanding; run_pending()
    // answers it. Empty: nobody is woken (the owner drains the queue itself).
    explicit UiQueue(std::function<void()> wake = {});

    UiQueue(UiQueue const&) = delete;
    UiQueue& operator=(UiQueue const&) = delete;

    // Queues `work`; false (and `work` is dropped) once the queue is closed.
    bool post(Work work);

    // Runs the queued work, including work queued while it runs, until the queue is empty.
    // Returns how many items ran. An exception escaping an item is logged and swallowed.
    std::size_t run_pending();

    // Drops the queued work; later posts are refused.
    void close();

    bool is_closed() const;
    std::size_t size() const;

private:
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::deque<Work> work_;
    bool is_wake_outstanding_ = false;
    bool is_closed_ = false;
};

}
