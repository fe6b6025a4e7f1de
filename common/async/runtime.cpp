#include "common/async/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

namespace zarn::common::async {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Which runtime, if any, owns the calling thread, and in which role.
thread_local void const* worker_thread_owner = nullptr;
thread_local void const* blocking_thread_owner = nullptr;
thread_local void const* transfer_thread_owner = nullptr;

void report_to_stderr(std::exception_ptr error)
{
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& exception) {
        text = exception.what();
    } catch (...) {
    }
    std::fprintf(stderr, "async runtime: exception escaped a handler: %s\n", text.c_str());
}

}

std::size_t default_worker_thread_count()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

std::size_t default_blocking_thread_count()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 8, 16);
}

std::size_t default_transfer_thread_count()
{
    return 32;
}

enum class ThreadRole { worker, blocking, transfer };

namespace {

// A pool whose threads after the first start when work is first given to it through its
// executor.
class PoolStart {
public:
    virtual void start_rest() = 0;

    void ensure_started()
    {
        if (!is_started_.load(std::memory_order_acquire))
            start_rest();
    }

protected:
    ~PoolStart() = default;
    std::atomic<bool> is_started_ { false };
};

// The pool's io_context executor, which starts the pool's other threads before the first work it
// is given. Every property is the io_context executor's own.
template <typename Inner>
class StartingExecutor {
public:
    StartingExecutor(Inner inner, PoolStart* start)
        : inner_(std::move(inner))
        , start_(start)
    {
    }

    template <typename Function>
    void execute(Function&& function) const
    {
        start_->ensure_started();
        inner_.execute(std::forward<Function>(function));
    }

    template <typename Property>
    auto query(Property const& property) const -> decltype(boost::asio::query(std::declval<Inner const&>(), property))
    {
        return boost::asio::query(inner_, property);
    }

    template <typename Property>
    auto require(Property const& property) const
        -> StartingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<Inner const&>(), property))>>
    {
        return { boost::asio::require(inner_, property), start_ };
    }

    template <typename Property>
    auto prefer(Property const& property) const
        -> StartingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<Inner const&>(), property))>>
    {
        return { boost::asio::prefer(inner_, property), start_ };
    }

    friend bool operator==(StartingExecutor const& a, StartingExecutor const& b) noexcept
    {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(StartingExecutor const& a, StartingExecutor const& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    PoolStart* start_;
};

}

struct Runtime::Impl {
    // Declared before the other pools so that it is destroyed after them: dropping queued blocking
    // work wakes tasks, which posts to this context.
    boost::asio::io_context async_context;
    boost::asio::io_context blocking_context;
    boost::asio::io_context transfer_context;
    // Keep run() serving while there is no work; reset at shutdown.
    std::optional<WorkGuard> async_guard;
    std::optional<WorkGuard> blocking_guard;
    std::optional<WorkGuard> transfer_guard;
    std::function<void(std::exception_ptr)> on_escaped_exception;
    std::mutex threads_mutex; // guards threads and are_threads_closed
    std::vector<std::thread> threads;
    bool are_threads_closed = false; // shutdown has begun: no thread starts any more
    // Serialises shutdown() callers.
    std::mutex shutdown_mutex;
    bool is_shut_down = false;

    // The blocking and transfer pools start with one thread each: a run may never use most of
    // their threads (the bridge's calls wait on the worker pool), and starting and ending some
    // forty threads costs a short run several milliseconds of CPU and a hundred context switches.
    // Their other threads start together when work is first given to the pool's executor, before
    // that work is queued. Work that reaches the pool another way (the completion of an I/O object
    // made on its executor) is served by the first thread until then.
    class LazyPool final : public PoolStart {
    public:
        LazyPool(Impl& impl, ThreadRole role)
            : impl_(impl)
            , role_(role)
        {
        }

        void set_size(std::size_t size) { size_ = size; }

        void start_rest() override
        {
            std::lock_guard lock(impl_.threads_mutex);
            if (is_started_.load(std::memory_order_relaxed))
                return;
            try {
                for (std::size_t index = 1; index < size_ && !impl_.are_threads_closed; ++index)
                    impl_.start_thread(role_, index);
            } catch (std::exception const& error) {
                // The pool serves on with the threads it has.
                std::fprintf(stderr, "async runtime: a pool thread cannot start: %s\n", error.what());
            }
            is_started_.store(true, std::memory_order_release);
        }

    private:
        Impl& impl_;
        ThreadRole const role_;
        std::size_t size_ = 1;
    };
    LazyPool blocking_start { *this, ThreadRole::blocking };
    LazyPool transfer_start { *this, ThreadRole::transfer };

    void serve(boost::asio::io_context& context)
    {
        for (;;) {
            try {
                context.run();
                return;
            } catch (...) {
                if (on_escaped_exception)
                    on_escaped_exception(std::current_exception());
                else
                    report_to_stderr(std::current_exception());
            }
        }
    }

    // With threads_mutex held.
    void start_thread(ThreadRole role, std::size_t index)
    {
        threads.emplace_back([this, role, index] {
            // Thread names are limited to 15 characters.
            char const* prefix = role == ThreadRole::blocking ? "zarn-block-"
                : role == ThreadRole::transfer                ? "zarn-xfer-"
                                                              : "zarn-async-";
            std::string name = prefix + std::to_string(index);
            pthread_setname_np(pthread_self(), name.c_str());
            switch (role) {
            case ThreadRole::blocking:
                blocking_thread_owner = this;
                serve(blocking_context);
                break;
            case ThreadRole::transfer:
                transfer_thread_owner = this;
                serve(transfer_context);
                break;
            case ThreadRole::worker:
                worker_thread_owner = this;
                serve(async_context);
                break;
            }
        });
    }
};

Runtime::Runtime(RuntimeOptions options)
    : impl_(std::make_unique<Impl>())
{
    impl_->on_escaped_exception = std::move(options.on_escaped_exception);
    impl_->async_guard.emplace(impl_->async_context.get_executor());
    impl_->blocking_guard.emplace(impl_->blocking_context.get_executor());
    impl_->transfer_guard.emplace(impl_->transfer_context.get_executor());
    std::size_t const workers = std::max<std::size_t>(1, options.worker_threads);
    std::size_t const blocking = std::max<std::size_t>(1, options.blocking_threads);
    std::size_t const transfers = std::max<std::size_t>(1, options.transfer_threads);
    impl_->blocking_start.set_size(blocking);
    impl_->transfer_start.set_size(transfers);
    std::lock_guard lock(impl_->threads_mutex);
    impl_->threads.reserve(workers + blocking + transfers);
    for (std::size_t index = 0; index < workers; ++index)
        impl_->start_thread(ThreadRole::worker, index);
    impl_->start_thread(ThreadRole::blocking, 0);
    impl_->start_thread(ThreadRole::transfer, 0);
}

Runtime::~Runtime()
{
    shutdown();
}

Executor Runtime::executor() const
{
    return impl_->async_context.get_executor();
}

Executor Runtime::blocking_executor() const
{
    return StartingExecutor(impl_->blocking_context.get_executor(), &impl_->blocking_start);
}

Executor Runtime::transfer_executor() const
{
    return StartingExecutor(impl_->transfer_context.get_executor(), &impl_->transfer_start);
}

bool Runtime::is_worker_thread() const
{
    return worker_thread_owner == impl_.get();
}

bool Runtime::is_blocking_thread() const
{
    return blocking_thread_owner == impl_.get();
}

bool Runtime::is_transfer_thread() const
{
    return transfer_thread_owner == impl_.get();
}

void Runtime::shutdown()
{
    // Joining would wait for the calling thread itself.
    assert(!is_worker_thread() && !is_blocking_thread() && !is_transfer_thread()
        && "Runtime::shutdown on one of its own threads");
    std::lock_guard lock(impl_->shutdown_mutex);
    if (impl_->is_shut_down)
        return;
    impl_->is_shut_down = true;
    std::vector<std::thread> threads;
    {
        std::lock_guard threads_lock(impl_->threads_mutex);
        impl_->are_threads_closed = true;
        threads = std::move(impl_->threads);
        impl_->threads.clear();
    }
    impl_->async_guard.reset();
    impl_->blocking_guard.reset();
    impl_->transfer_guard.reset();
    impl_->async_context.stop();
    impl_->blocking_context.stop();
    impl_->transfer_context.stop();
    for (auto& thread : threads)
        thread.join();
}

}
