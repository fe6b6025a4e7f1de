// The asynchronous runtime: one Asio io_context served by a pool of worker threads for coroutines,
// a separate pool of threads for short blocking work (files, child processes, audio devices, model
// loading) so that such work never stalls the coroutines, and a third pool for network transfers,
// which wait on a peer for minutes and so must never hold a thread the short jobs queue for. Start-up creates exactly
// one Runtime and passes it (or its executors) down; there is no global instance.
//
// The worker threads start with the Runtime; the blocking and transfer pools start one thread each,
// and their other threads together when work is first given to the pool's executor (a program that
// never uses them does not pay for fifty threads started and ended).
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

// The hardware threads clamped to 2..4: coroutines mostly wait, but a few parse and hash between
// waits. Asio wakes its longest-idle worker for each hand-over, so workers beyond what runs at once
// only make every hand-over land on a colder core.
std::size_t default_worker_thread_count();
// The hardware threads clamped to 8..16: blocking work waits on disks and devices more than it
// computes, so more threads than cores pays off, within reason.
std::size_t default_blocking_thread_count();

// Enough for the transfers that hold a thread each and run at once in normal use (downloads, chats
// with a local model, the server's and the agents' calls, name look-ups, the bridge's two
// picked-file uploads); the bridge's other calls wait on the runtime in a libcurl multi handle
// (common/http/http_multi.h) and hold none. Beyond that, transfers queue behind transfers, never
// behind or in front of blocking work, and their time-outs count from the request.
std::size_t default_transfer_thread_count();

// Thread counts below 1 are taken as 1.
struct RuntimeOptions {
    std::size_t worker_threads = default_worker_thread_count();
    std::size_t blocking_threads = default_blocking_thread_count();
    std::size_t transfer_threads = default_transfer_thread_count();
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
    // Short jobs only: anything that waits on the network goes to transfer_executor().
    Executor blocking_executor() const;
    // Runs network transfers (HttpClient::perform_async) and blocking jobs whose time goes to
    // waiting on a peer (a chat streamed from a local model server, a model download).
    Executor transfer_executor() const;

    // Whether the calling thread is one of this runtime's worker (coroutine) threads. Waiting
    // synchronously (block_on) on such a thread can deadlock the runtime.
    bool is_worker_thread() const;
    // Whether the calling thread is one of this runtime's blocking-pool threads.
    bool is_blocking_thread() const;
    // Whether the calling thread is one of this runtime's transfer threads.
    bool is_transfer_thread() const;

    // Stops the pools and joins their threads. Idempotent; the destructor calls it.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}
