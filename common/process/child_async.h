// Using a Child (child.h) from the Asio runtime: waiting for its exit without blocking a thread,
// and its pipe ends as Asio stream descriptors.
//
// The waits watch the child's pidfd through the executor's reactor. They never throw: errors,
// and cancellation through the awaiting coroutine's cancellation slot, come back as the error
// text. The Child must outlive a wait; the waits count as Child::wait() calls for the thread
// rules of child.h.
#pragma once

#include "common/process/child.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace zarn::common::process {

// Completes when the child has exited. Does not reap (see child.h).
boost::asio::awaitable<std::expected<ExitStatus, std::string>> async_wait(
    Child const& child, boost::asio::any_io_executor executor);

// Completes when the child has exited, or with nullopt once the timeout has passed.
boost::asio::awaitable<std::expected<std::optional<ExitStatus>, std::string>> async_wait_for(
    Child const& child, boost::asio::any_io_executor executor, std::chrono::milliseconds timeout);

// Takes the parent's end of a piped standard stream out of the Child and binds it to executor.
// Fails when the stream was not piped or was taken before.
std::expected<boost::asio::posix::stream_descriptor, std::string> take_stdin_stream(
    Child& child, boost::asio::any_io_executor const& executor);
std::expected<boost::asio::posix::stream_descriptor, std::string> take_stdout_stream(
    Child& child, boost::asio::any_io_executor const& executor);
std::expected<boost::asio::posix::stream_descriptor, std::string> take_stderr_stream(
    Child& child, boost::asio::any_io_executor const& executor);

}
