// The asynchronous runtime: one Asio io_context served by a pool of worker threads for coroutines,
// and a separate pool of threads for blocking work (files, child processes, audio devices, model
// loading) so that such work never stalls the coroutines. Start-up creates exactly one Runtime and
// passes it (or its executors) down; there is no global instance.
//
// Lifetime: the Runtime must outlive everything that runs on it or waits through it: tasks, join
// handles, and the waiting primitives of this folder. The destructor stops both pools and joins
// their threads; blocking work already running finishes first, work still queued is dropped
// (a task waiting for dropped blocking work is never resumed; its frame is destroyed with the pool).
//
// Threads: executor(), blocking_executor() and the is_*_thread() queries may be called from any
// thread. shutdown() and the destructor must not run on one of the runtime's own threads.
#pragma once

#include "common/async/executor.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace zarn::common::async {

// max(2, hardware threads): coroutines mostly wait, but a few parse and hash between waits.
std::size_t default_worker_thread_count();
// The hardware threads clamped to 8..16: blocking work waits on disks and devices more than it
// computes, so more threads than cores pays off, within reason.
std::size_t default_blocking_thread_count();

// Thread counts below 1 are taken as 1.
struct RuntimeOptions {
    std::size_t worker_threads = default_worker_thread_count();
    std::size_t blocking_threads = default_blocking_thread_count();
    // Called on the worker thread when a handler lets an exception escape into the pool (a bug:
    // tasks started with spawn() never do). The worker goes on serving. When empty, a line goes to
    // the standard error stream.
    std::function<void(std::exception_ptr)> on_escaped_exception;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Runs coroutines. Start tasks on it with spawn() (join_handle.h).
    Executor executor() const;
    // Runs blocking callables; use spawn_blocking() (spawn_blocking.h) to wait for one from a task.
    Executor blocking_executor() const;

    // Whether the calling thread is one of this runtime's worker (coroutine) threads. Waiting
    // synchronously (block_on) on such a thread can deadlock the runtime.
    bool is_worker_thread() const;
    // Whether the calling thread is one of this runtime's blocking-pool threads.
    bool is_blocking_thread() const;

    // Stops both pools and joins their threads. Idempotent; the destructor calls it.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}
