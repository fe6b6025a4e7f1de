/*
 * Spawns real programs and talks to them from coroutines: their pipes become asio streams, and
 * waiting for an exit suspends the coroutine instead of blocking the thread. A test body usually
 * spawns, takes the streams, reads the output to its end and then waits. Bodies run on a
 * single-threaded loop with a time ceiling, except for one on a multi-threaded runtime and one
 * that drives its own loop so that it can cancel the wait. A ticking coroutine shares the loop in
 * two tests as evidence that the thread stayed free.
 */
#include "common/process/child_async.h"

#include "common/process/spawn.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace zarn::common::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one coroutine on a fresh single-threaded io_context until everything on it is done.
void run_on_io_context(std::function<asio::awaitable<void>()> body)
{
    asio::io_context context;
    bool finished = false;
    // The coroutine reads the lambda's captures through the function object, so `body` must
    // outlive it; as a by-value parameter it lasts until the loop has returned.
    asio::co_spawn(context, body(), [&](std::exception_ptr thrown) {
        finished = true;
        if (thrown)
            ADD_FAILURE() << "the coroutine threw";
    });
    // Returns as soon as no work is left, so five seconds is only a ceiling: a coroutine that
    // hangs shows up as `finished` still false rather than as a stuck test.
    context.run_for(5s);
    EXPECT_TRUE(finished);
}

asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor& stream)
{
    std::string text;
    char buffer[256];
    for (;;) {
        boost::system::error_code error;
        std::size_t const count
            = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        // The end of the pipe arrives as an error, not an exception, with count 0. Appending first
        // keeps bytes that might come with it; a failed read ends the text the same way.
        text.append(buffer, count);
        if (error)
            co_return text;
    }
}

// Counts timer ticks while it runs, to show that a wait does not block the loop's thread. It reads
// `stop` once more after the coroutine that started it has ended, so both live outside that
// coroutine, until the loop has run out of work.
asio::awaitable<void> tick(int& ticks, bool const& stop)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
        ++ticks;
    }
}

TEST(ProcessChildAsync, ReadsOutputAndWaitsWithoutBlockingTheLoop)
{
    int ticks = 0;
    bool stop = false;
    run_on_io_context([&ticks, &stop]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto child = spawn({ .program = "/bin/sh",
            .arguments = { "-c", "echo one; sleep 0.1; echo two; exit 4" },
            .stdin_mode = Stdio::Null,
            .stdout_mode = Stdio::Pipe });
        // The ASSERT macros return plainly, which a coroutine cannot do, hence EXPECT followed by
        // co_return.
        EXPECT_TRUE(child.has_value()) << child.error().message();
        if (!child)
            co_return;
        asio::co_spawn(executor, tick(ticks, stop), asio::detached);

        auto output = take_stdout_stream(*child, executor);
        EXPECT_TRUE(output.has_value()) << output.error();
        if (!output)
            co_return;
        EXPECT_EQ(co_await read_to_end(*output), "one\ntwo\n");
        auto status = co_await async_wait(*child, executor);
        // Ends the ticker; without it the timer would keep the loop busy up to its ceiling.
        stop = true;

        EXPECT_EQ(status, ExitStatus::exited(4));
        // The child's 0.1 s pause has room for about ten ticks of 10 ms; three prove that the loop
        // kept turning and leave slack for a slow machine.
        EXPECT_GE(ticks, 3);
    });
}

// A wait on a runtime of several threads, right after the child's output pipe was closed: the
// reactor may hand the wait a readiness that belonged to the closed pipe, whose descriptor number
// the wait's own descriptor can take over. The wait must see the exit, never report an early wake.
TEST(ProcessChildAsync, WaitAfterClosingTheOutputSeesTheExit)
{
    async::Runtime runtime;
    auto body = []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int run = 0; run < 60; ++run) {
            auto child = spawn({ .program = "/bin/sh",
                .arguments = { "-c", "head -c 65536 /dev/zero | tr '\\000' x" },
                .stdin_mode = Stdio::Null,
                .stdout_mode = Stdio::Pipe });
            EXPECT_TRUE(child.has_value()) << child.error().message();
            if (!child)
                co_return;
            auto output = take_stdout_stream(*child, executor);
            EXPECT_TRUE(output.has_value()) << output.error();
            if (!output)
                co_return;
            EXPECT_EQ((co_await read_to_end(*output)).size(), 65536u);
            // Closing before the wait frees the descriptor number, which is what sets up the
            // reuse.
            output->close();
            auto status = co_await async_wait(*child, executor);
            EXPECT_EQ(status, ExitStatus::exited(0)) << "run " << run << ": " << (status ? "" : status.error());
            if (!status)
                co_return;
        }
    };
    auto finished = async::block_on(runtime, body());
    EXPECT_TRUE(finished.has_value());
}

TEST(ProcessChildAsync, WritesStandardInputThroughAStream)
{
    // Otherwise a write to a cat that had already died would kill the test program by SIGPIPE; now
    // it fails as an error and is reported as a thrown exception.
    ignore_sigpipe_process_wide();
    run_on_io_context([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto child = spawn({ .program = "/bin/cat", .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe });
        EXPECT_TRUE(child.has_value()) << child.error().message();
        if (!child)
            co_return;
        auto input = take_stdin_stream(*child, executor);
        auto output = take_stdout_stream(*child, executor);
        EXPECT_TRUE(input.has_value() && output.has_value());
        if (!input || !output)
            co_return;

        co_await asio::async_write(*input, asio::buffer(std::string_view("ping\n")), asio::use_awaitable);
        // cat ends only at end of input, so without this close the next read would never reach its
        // own end.
        input->close();
        EXPECT_EQ(co_await read_to_end(*output), "ping\n");
        EXPECT_EQ(co_await async_wait(*child, executor), ExitStatus::exited(0));

        auto again = take_stdin_stream(*child, executor);
        EXPECT_EQ(again.error(), "the child has no standard input pipe");
    });
}

TEST(ProcessChildAsync, WaitForTimesOutThenSeesTheKill)
{
    int ticks = 0;
    bool stop = false;
    run_on_io_context([&ticks, &stop]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto child = spawn({ .program = "/bin/sleep", .arguments = { "5" } });
        EXPECT_TRUE(child.has_value()) << child.error().message();
        if (!child)
            co_return;
        asio::co_spawn(executor, tick(ticks, stop), asio::detached);

        auto const started = std::chrono::steady_clock::now();
        auto timed_out = co_await async_wait_for(*child, executor, 100ms);
        EXPECT_EQ(timed_out, std::nullopt);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        EXPECT_GE(ticks, 3);

        EXPECT_TRUE(child->kill_group(SIGKILL).has_value());
        auto killed = co_await async_wait_for(*child, executor, 2s);
        stop = true;
        EXPECT_EQ(killed, ExitStatus::signaled(SIGKILL));
    });
}

TEST(ProcessChildAsync, CancellationEndsTheWaitWithAnError)
{
    auto child = spawn({ .program = "/bin/sleep", .arguments = { "5" } });
    ASSERT_TRUE(child.has_value()) << child.error().message();

    asio::io_context context;
    asio::cancellation_signal cancel;
    std::optional<std::expected<ExitStatus, std::string>> result;
    auto const wait = [&]() -> asio::awaitable<void> { result = co_await async_wait(*child, context.get_executor()); };
    bool threw = false;
    asio::co_spawn(context, wait(),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr thrown) { threw = thrown != nullptr; }));
    asio::steady_timer timer(context, 50ms);
    // Terminal is the kind of cancellation a coroutine from co_spawn reacts to by default. The
    // signal is emitted on the loop's own thread.
    timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    context.run_for(2s);

    EXPECT_FALSE(threw);
    // The optional tells that the coroutine got past its wait, the expected inside it how the wait
    // ended. The loop's 2 s limit is shorter than the child's 5 s, so a natural exit cannot fill
    // it.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(result->error().starts_with("wait for process ")) << result->error();
    EXPECT_EQ(child->try_wait().value(), std::nullopt); // the child itself is untouched
}

}
}
