// The executor type the asynchronous code of the system is written against: Asio's type-erased I/O
// executor, which is also the default executor of boost::asio::awaitable<T>. Coroutines are
// `boost::asio::awaitable<T>`; Runtime (runtime.h) provides the executors.
//
// Two rules for every coroutine of the system:
// - g++ 12 destroys a temporary lambda with captures, or a temporary braced aggregate with
//   non-trivial members, twice when it is written inside a co_await expression (a double free).
//   Build such a value into a named local first and pass std::move(local).
// - A coroutine keeps references and `this` as they are, so a task must not refer to anything that
//   dies before it ends: give coroutines their inputs by value (or by shared_ptr), and never start
//   a task from a lambda coroutine with captures, whose closure is gone when the task runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace zarn::common::async {

using Executor = boost::asio::any_io_executor;

}
