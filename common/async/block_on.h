// Waiting for an asynchronous result from a thread that is not a runtime worker: the UI thread
// (at exit), blocking-pool threads, plain threads. The work runs as a task on the runtime while the
// calling thread blocks.
//
// Never call it on a runtime worker thread: the worker would block while the work may need it
// (asserted). On the UI thread, only where blocking it is acceptable, and never while holding a lock
// that the work needs.
#pragma once

#include "common/async/join_handle.h"
#include "common/async/runtime.h"

#include <cassert>
#include <expected>
#include <utility>

namespace zarn::common::async {

template <typename T>
std::expected<T, TaskError> block_on(Runtime& runtime, boost::asio::awaitable<T> work)
{
    assert(!runtime.is_worker_thread() && "block_on on a runtime worker thread can deadlock the runtime");
    auto handle = spawn(runtime.executor(), std::move(work));
    return handle.blocking_join();
}

}
