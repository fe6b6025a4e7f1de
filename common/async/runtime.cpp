#include "common/async/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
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
    std::vector<std::thread> threads;
    // Serialises shutdown() callers.
    std::mutex shutdown_mutex;
    bool is_shut_down = false;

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
    impl_->threads.reserve(workers + blocking + transfers);
    for (std::size_t index = 0; index < workers; ++index)
        impl_->start_thread(ThreadRole::worker, index);
    for (std::size_t index = 0; index < blocking; ++index)
        impl_->start_thread(ThreadRole::blocking, index);
    for (std::size_t index = 0; index < transfers; ++index)
        impl_->start_thread(ThreadRole::transfer, index);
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
    return impl_->blocking_context.get_executor();
}

Executor Runtime::transfer_executor() const
{
    return impl_->transfer_context.get_executor();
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
    impl_->async_guard.reset();
    impl_->blocking_guard.reset();
    impl_->transfer_guard.reset();
    impl_->async_context.stop();
    impl_->blocking_context.stop();
    impl_->transfer_context.stop();
    for (auto& thread : impl_->threads)
        thread.join();
    impl_->threads.clear();
}

}
