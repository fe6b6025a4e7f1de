// Waiting a while inside a task. Cancellable like every wait: aborting the task ends the sleep
// with operation_aborted. Runs on real steady time; code whose waits are long takes its durations
// from a limits/timings struct so that tests can shorten them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace zarn::common::async {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}
