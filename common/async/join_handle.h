// Starting tasks on the runtime and waiting for them.
//
//     auto handle = spawn(runtime.executor(), fetch_catalog(url));
//     std::expected<Catalog, TaskError> result = co_await handle.join();
//
// A task is a coroutine run on its own strand of the given executor, so its steps never run in
// parallel with each other, and cancelling it is race-free. No exception leaves a task: one that
// escapes the coroutine ends the task with TaskError "panicked" carrying its what(); a task ended
// by abort() gives TaskError "cancelled".
//
// abort() cancels the task where it waits: the wait it is suspended in (a timer, a socket, a
// primitive of this folder) ends with operation_aborted, the coroutine unwinds and its destructors
// run. Every later wait of that task fails the same way. A task that finished before the abort
// reached it keeps its result. Code that never waits cannot be aborted.
//
// Dropping the handle (or detach()) lets the task run on with nobody waiting for its result.
// Handles must not outlive the Runtime (their task's strand lives in it).
//
// Threads: spawn() may be called from any thread. A JoinHandle is used by one task or thread at a
// time; only abort() and is_finished() may run on another thread meanwhile (not while the handle is
// detached, moved or destroyed). join() and blocking_join() give the result once.
#pragma once

#include "common/async/executor.h"
#include "common/async/one_shot.h"
#include "common/error/task_error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cassert>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zarn::common::async {

namespace detail {

// What a task and its handle share to cancel the task.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
public:
    explicit TaskControl(Executor strand);

    boost::asio::cancellation_slot slot() { return signal_.slot(); }

    // Any thread. The cancellation is emitted on the task's strand, as Asio requires.
    void request_abort();
    // On the task's strand, once the task's outcome is known.
    void mark_finished() { is_finished_.store(true); }
    bool is_finished() const { return is_finished_.load(); }

    // The TaskError for an exception that escaped the task.
    TaskError classify(std::exception_ptr error) const;

private:
    Executor strand_;
    // Emitted only on strand_, and only before the task finished.
    boost::asio::cancellation_signal signal_;
    std::atomic<bool> is_abort_requested_ { false };
    std::atomic<bool> is_finished_ { false };
};

// A new strand on the executor underneath `executor` (strands given in are unwrapped, so that a
// task spawned from inside another task does not run serialised with it).
Executor make_task_strand(Executor const& executor);

// Like make_task_strand, for a task that continues the work of the thread that starts it: the
// strand hands its queued steps to the same worker thread instead of waking another one (Asio's
// continuation relationship), which saves a thread wake-up for each step queued while the strand
// is busy. Tasks spawned from inside such a task get ordinary strands.
Executor make_continuation_task_strand(Executor const& executor);

template <typename T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> work, OneShotSender<std::expected<T, TaskError>> sender,
    std::shared_ptr<TaskControl> control)
{
    std::optional<std::expected<T, TaskError>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            outcome.emplace();
        } else {
            outcome.emplace(co_await std::move(work));
        }
    } catch (...) {
        // The task's frames are unwound by now: its destructors ran before the outcome is sent.
        outcome.emplace(std::unexpected(control->classify(std::current_exception())));
    }
    control->mark_finished();
    sender.send(std::move(*outcome));
}

}

template <typename T>
class JoinHandle;

namespace detail {

template <typename T>
JoinHandle<T> spawn_on_strand(Executor strand, boost::asio::awaitable<T> work);

}

template <typename T>
class JoinHandle {
public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    // Detaches: the task runs on.
    ~JoinHandle() = default;

    // Waits for the task's outcome. Cancelling the waiting task ends only this wait; the joined
    // task runs on. TaskError "cancelled" also when the runtime dropped the task at shutdown.
    boost::asio::awaitable<std::expected<T, TaskError>> join()
    {
        assert(receiver_ && "JoinHandle::join after detach");
        return finish_join(receiver_->receive());
    }

    // join() for threads that are not runtime workers (see block_on).
    std::expected<T, TaskError> blocking_join()
    {
        assert(receiver_ && "JoinHandle::blocking_join after detach");
        auto received = receiver_->blocking_receive();
        if (!received)
            return std::unexpected(TaskError::cancelled());
        return std::move(*received);
    }

    // Requests cancellation; returns at once. Join to wait for the task's end.
    void abort()
    {
        if (control_)
            control_->request_abort();
    }

    void detach()
    {
        control_.reset();
        receiver_.reset();
    }

    // Whether the task has its outcome (its coroutine has ended).
    bool is_finished() const { return control_ && control_->is_finished(); }

private:
    template <typename U>
    friend JoinHandle<U> detail::spawn_on_strand(Executor strand, boost::asio::awaitable<U> work);

    JoinHandle(std::shared_ptr<detail::TaskControl> control, OneShotReceiver<std::expected<T, TaskError>> receiver)
        : control_(std::move(control))
        , receiver_(std::move(receiver))
    {
    }

    static boost::asio::awaitable<std::expected<T, TaskError>> finish_join(
        boost::asio::awaitable<std::expected<std::expected<T, TaskError>, ReceiveError>> receiving)
    {
        auto received = co_await std::move(receiving);
        if (!received)
            co_return std::unexpected(TaskError::cancelled());
        co_return std::move(*received);
    }

    std::shared_ptr<detail::TaskControl> control_;
    std::optional<OneShotReceiver<std::expected<T, TaskError>>> receiver_;
};

namespace detail {

template <typename T>
JoinHandle<T> spawn_on_strand(Executor strand, boost::asio::awaitable<T> work)
{
    auto control = std::make_shared<detail::TaskControl>(strand);
    auto channel = make_one_shot<std::expected<T, TaskError>>();
    auto slot = control->slot();
    // The completion handler keeps the control, and with it the cancellation signal, alive until the
    // coroutine has ended, as Asio requires of a bound signal.
    boost::asio::co_spawn(strand, detail::run_task<T>(std::move(work), std::move(channel.sender), control),
        boost::asio::bind_cancellation_slot(slot, [control](std::exception_ptr) {}));
    return JoinHandle<T>(std::move(control), std::move(channel.receiver));
}

}

// Starts `work` as a task on a new strand of `executor` (normally Runtime::executor()).
template <typename T>
JoinHandle<T> spawn(Executor const& executor, boost::asio::awaitable<T> work)
{
    return detail::spawn_on_strand(detail::make_task_strand(executor), std::move(work));
}

// Like spawn(), for a task that takes over from the step that starts it: a task that goes on to
// wait for it, or a loop that goes back to waiting for its next input. Its steps run on the thread
// that made them ready (its start on the starting thread once the starting step returns, a
// resumption on the thread whose event resumed it) instead of waking another worker for each, as
// on a continuation strand (make_continuation_task_strand). Tasks it spawns get ordinary strands.
template <typename T>
JoinHandle<T> spawn_continuation(Executor const& executor, boost::asio::awaitable<T> work)
{
    return detail::spawn_on_strand(detail::make_continuation_task_strand(executor), std::move(work));
}

}
