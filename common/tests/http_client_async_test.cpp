#include "common/http/http_client.h"

#include "testing/http_test_server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace zarn::common::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;

class HttpClientAsyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto client = HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
        auto server = HttpTestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);

        HttpTestReply stalled = HttpTestReply::text(200, "never finished");
        stalled.stall_after_bytes = 2;
        server_->on("/stall", stalled);
        server_->on("/quick", HttpTestReply::text(200, "quick"));
    }

    HttpRequest request_to(std::string_view path) const
    {
        HttpRequest request;
        request.url = server_->url(path);
        request.timeouts.total_timeout = 1500ms;
        return request;
    }

    std::optional<HttpClient> client_;
    std::unique_ptr<HttpTestServer> server_;
};

TEST_F(HttpClientAsyncTest, RunsOnTheTransferPoolAndResumesOnTheCaller)
{
    asio::io_context io;
    asio::thread_pool transfers(2);
    std::optional<HttpResult> result;
    std::thread::id resumed_on;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await client_->perform_async(transfers.get_executor(), request_to("/quick"));
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    // run() returns only once the coroutine has finished: the transfer keeps the context busy.
    io.run();

    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().text;
    EXPECT_EQ((*result)->body, "quick");
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    transfers.join();
}

TEST_F(HttpClientAsyncTest, CancellingTheAwaitAbortsTheTransfer)
{
    asio::io_context io;
    // One transfer thread, busy with the stalled transfer: cancellation must not need another.
    asio::thread_pool transfers(1);
    asio::cancellation_signal cancel;
    std::optional<HttpResult> cancelled_result;
    std::optional<HttpResult> next_result;
    std::chrono::steady_clock::time_point cancelled_at;
    std::chrono::steady_clock::time_point finished_at;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            cancelled_result = co_await client_->perform_async(transfers.get_executor(), request_to("/stall"));
            finished_at = std::chrono::steady_clock::now();
            // The transfer thread is free again. (Asio refuses further awaits in a cancelled
            // coroutine until its cancellation state is reset.)
            co_await asio::this_coro::reset_cancellation_state();
            next_result = co_await client_->perform_async(transfers.get_executor(), request_to("/quick"));
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (server_->requests().empty()) {
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // Let the head and the first bytes arrive, so that the transfer is waiting on the body.
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
            cancelled_at = std::chrono::steady_clock::now();
            cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.run();

    ASSERT_TRUE(cancelled_result);
    ASSERT_FALSE(*cancelled_result);
    EXPECT_EQ(cancelled_result->error().kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(cancelled_result->error().text, fmt::format("read body from {}: cancelled", server_->origin()));
    // At once: libcurl's own idle wake-ups come every ~150 ms, so this needs the explicit wake-up.
    EXPECT_LT(finished_at - cancelled_at, 100ms);
    ASSERT_TRUE(next_result);
    ASSERT_TRUE(*next_result) << next_result->error().text;
    EXPECT_EQ((*next_result)->body, "quick");
    transfers.join();
}

// A request that waits for a free transfer thread spends that wait out of its own time-out: one
// thread, held by a stalled transfer for 1.5 s, and a second request allowed 1 s in all.
TEST_F(HttpClientAsyncTest, TheTotalTimeOutCountsFromTheRequestNotFromItsStart)
{
    asio::io_context io;
    asio::thread_pool transfers(1);
    std::optional<HttpResult> held;
    std::optional<HttpResult> queued;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            held = co_await client_->perform_async(transfers.get_executor(), request_to("/stall"));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            HttpRequest request = request_to("/quick");
            request.timeouts.total_timeout = 1000ms;
            queued = co_await client_->perform_async(transfers.get_executor(), std::move(request));
        },
        asio::detached);
    io.run();

    ASSERT_TRUE(held && queued);
    ASSERT_FALSE(*held);
    EXPECT_EQ(held->error().kind, HttpErrorKind::Timeout);
    ASSERT_FALSE(*queued);
    EXPECT_EQ(queued->error().kind, HttpErrorKind::Timeout) << queued->error().text;
    // Its time was gone before it could start: it never reached the server.
    EXPECT_EQ(server_->requests().size(), 1u);
    transfers.join();
}

}
}
