#include "common/process/child_async.h"

#include "common/error/system_error_text.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace zarn::common::process {

namespace {

namespace asio = boost::asio;
using WaitResult = std::expected<std::optional<ExitStatus>, std::string>;

// Waits for the pidfd to turn readable, bounded by timeout when one is given.
asio::awaitable<WaitResult> wait_until_exit(
    Child const& child, asio::any_io_executor executor, std::optional<std::chrono::milliseconds> timeout)
{
    WaitResult status = child.try_wait();
    if (!status || *status)
        co_return status;

    // The reactor's descriptor owns and closes what it is given, so it gets its own duplicate of
    // the pidfd; the Child's stays with the Child.
    int const watched = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0)
        co_return std::unexpected(fmt::format("wait for process {}: {}", child.pid(), system_error_text(errno)));
    asio::posix::stream_descriptor watcher(executor);
    boost::system::error_code error;
    watcher.assign(watched, error);
    if (error) {
        ::close(watched);
        co_return std::unexpected(fmt::format("wait for process {}: {}", child.pid(), error.message()));
    }

    auto const deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    for (;;) {
        // A coroutine that was cancelled before it got here throws at its next awaited operation
        // (Asio's throw_if_cancelled); that becomes the error text like any other cancellation.
        try {
            if (!deadline) {
                co_await watcher.async_wait(
                    asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
            } else {
                asio::steady_timer timer(executor, *deadline);
                auto race = asio::experimental::make_parallel_group(
                    watcher.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                    timer.async_wait(asio::deferred));
                auto [order, wait_error, timer_error]
                    = co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                // The loser of the race is cancelled; only the first to complete tells what happened.
                error = order[0] == 0 ? wait_error : timer_error;
                if (order[0] == 1 && !error) {
                    // Time is up; a child that exited at the same moment still counts as exited.
                    co_return child.try_wait();
                }
            }
        } catch (boost::system::system_error const& thrown) {
            error = thrown.code();
        }
        if (error)
            co_return std::unexpected(fmt::format("wait for process {}: {}", child.pid(), error.message()));
        status = child.try_wait();
        if (!status || *status)
            co_return status;
        // Woken although the process still runs. Seen on a runtime of several threads right after
        // the child's output pipe was closed; most likely a readiness the reactor reported for the
        // closed descriptor reached the watcher that took over its number. Wait for the real exit.
    }
}

std::expected<asio::posix::stream_descriptor, std::string> bind_stream(
    OwnedFd end, asio::any_io_executor const& executor, std::string_view stream_name)
{
    if (!end.is_valid())
        return std::unexpected(fmt::format("the child has no {} pipe", stream_name));
    asio::posix::stream_descriptor stream(executor);
    boost::system::error_code error;
    stream.assign(end.get(), error);
    if (error)
        return std::unexpected(fmt::format("register the child's {} pipe: {}", stream_name, error.message()));
    end.release(); // the descriptor owns it now
    return stream;
}

}

asio::awaitable<std::expected<ExitStatus, std::string>> async_wait(Child const& child, asio::any_io_executor executor)
{
    WaitResult status = co_await wait_until_exit(child, std::move(executor), std::nullopt);
    if (!status)
        co_return std::unexpected(std::move(status).error());
    if (!*status) {
        // The pidfd is readable only once the process has exited, so this is no expected path.
        co_return std::unexpected(fmt::format("wait for process {}: woken before the process exited", child.pid()));
    }
    co_return **status;
}

asio::awaitable<WaitResult> async_wait_for(
    Child const& child, asio::any_io_executor executor, std::chrono::milliseconds timeout)
{
    co_return co_await wait_until_exit(child, std::move(executor), timeout);
}

std::expected<asio::posix::stream_descriptor, std::string> take_stdin_stream(
    Child& child, asio::any_io_executor const& executor)
{
    return bind_stream(child.take_stdin(), executor, "standard input");
}

std::expected<asio::posix::stream_descriptor, std::string> take_stdout_stream(
    Child& child, asio::any_io_executor const& executor)
{
    return bind_stream(child.take_stdout(), executor, "standard output");
}

std::expected<asio::posix::stream_descriptor, std::string> take_stderr_stream(
    Child& child, asio::any_io_executor const& executor)
{
    return bind_stream(child.take_stderr(), executor, "standard error");
}

}
