/*
 * Sources and tokens share one StopState, whose flag turns true once and is guarded by the wait
 * list's mutex. request_stop() sets it and wakes both kinds of sleeper: tasks in the wait list and
 * threads on the condition variable. Waiters test the flag under that mutex before they sleep, so
 * a stop requested earlier is seen at once.
 */
#include "common/async/stop_token.h"

#include "common/async/wait_list.h"

#include <condition_variable>

namespace zarn::common::async {

namespace detail {

struct StopState {
    // Its mutex guards is_stop_requested.
    WaitList waiters;
    // Wakes threads in blocking_wait_for; tasks wait in `waiters`.
    std::condition_variable stopped;
    bool is_stop_requested = false;
};

}

StopToken::StopToken(std::shared_ptr<detail::StopState> state)
    : state_(std::move(state))
{
}

bool StopToken::stop_requested() const
{
    auto lock = state_->waiters.lock();
    return state_->is_stop_requested;
}

boost::asio::awaitable<void> StopToken::wait() const
{
    // Passes a copy of the shared pointer into the coroutine, so the state outlives this token if
    // the token goes before the wait ends.
    return wait_on(state_);
}

boost::asio::awaitable<void> StopToken::wait_on(std::shared_ptr<detail::StopState> state)
{
    auto lock = state->waiters.lock();
    // A stop is final and wakes every waiter, so one wake-up is enough.
    if (!state->is_stop_requested)
        co_await state->waiters.wait(lock);
}

bool StopToken::blocking_wait_for(std::chrono::milliseconds timeout) const
{
    auto lock = state_->waiters.lock();
    // The predicate is tested before sleeping and again at the timeout, so a zero timeout simply
    // reports the flag.
    return state_->stopped.wait_for(lock, timeout, [this] { return state_->is_stop_requested; });
}

StopSource::StopSource()
    : state_(std::make_shared<detail::StopState>())
{
}

bool StopSource::request_stop()
{
    {
        auto lock = state_->waiters.lock();
        if (state_->is_stop_requested)
            return false;
        state_->is_stop_requested = true;
        state_->waiters.wake_all();
    }
    state_->stopped.notify_all();
    return true;
}

bool StopSource::stop_requested() const
{
    auto lock = state_->waiters.lock();
    return state_->is_stop_requested;
}

StopToken StopSource::token() const
{
    return StopToken(state_);
}

}
