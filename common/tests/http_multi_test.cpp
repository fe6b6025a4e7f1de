/*
 * Runs HttpMulti against a local test server and checks results together with what the multi and
 * the server counted. Transfers are coroutines spawned on an async runtime, and a promise carries
 * each outcome back to the test thread, which waits on the future. Cancelling goes the other way:
 * the test thread posts to the runtime, which emits the signal bound to that coroutine.
 * Server-side records of connections and targets show what was really sent, which a result alone
 * would not.
 */
#include "common/http/http_multi.h"

#include "common/async/runtime.h"
#include "testing/http_test_server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::common::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;

// Generous bounds for a loaded machine; a passing run never waits them out.
constexpr auto patience = 30s;

// Each test gets its own server, runtime and multi, so counts such as accepted connections start
// from zero.
class HttpMultiTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can use server_ without a
    // null check.
    void SetUp() override
    {
        auto server = HttpTestServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        server_->on("/quick", HttpTestReply::text(200, "quick"));
    }

    // The total timeout makes a transfer that hangs end with an error, so a broken test fails
    // rather than blocks.
    HttpRequest request_to(std::string_view path) const
    {
        HttpRequest request;
        request.url = server_->url(path);
        request.timeouts.total_timeout = patience;
        return request;
    }

    // A transfer started on the runtime, with the signal that cancels it.
    struct Started {
        // Held by pointer because a signal cannot be moved while Started is, and because the slot
        // given to the coroutine and the posted emit both need it at a fixed address.
        std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
        std::future<HttpResult> result;
    };

    // Returns at once; the transfer runs on the runtime and fulfils the promise from its
    // completion handler. The caller must keep the returned Started for as long as it may want to
    // cancel, since it owns the signal.
    Started start(HttpRequest request)
    {
        Started started;
        auto promise = std::make_shared<std::promise<HttpResult>>();
        started.result = promise->get_future();
        // The slot has to be bound to the completion handler: that is where co_spawn looks for it,
        // and an unbound signal would never reach the coroutine.
        asio::co_spawn(runtime_.executor(), multi_->perform(std::move(request)),
            asio::bind_cancellation_slot(started.cancel->slot(),
                [promise](std::exception_ptr const&, HttpResult result) { promise->set_value(std::move(result)); }));
        return started;
    }

    // Emitted on the runtime's one worker thread, where the awaiting coroutine runs.
    void cancel(Started const& started)
    {
        // The lambda shares ownership, so the signal is still there when the worker gets to it.
        // Terminal is the type used because a spawned coroutine reacts to no weaker type by
        // default.
        asio::post(runtime_.executor(), [signal = started.cancel] { signal->emit(asio::cancellation_type::terminal); });
    }

    // Call once per Started, since get() leaves the future empty. EXPECT is used because ASSERT
    // cannot return from a function that has a value to give.
    static HttpResult take(Started& started)
    {
        EXPECT_EQ(started.result.wait_for(patience), std::future_status::ready);
        return started.result.get();
    }

    std::unique_ptr<HttpTestServer> server_;
    // One worker thread and one transfer thread: a transfer that held a thread would keep every
    // other one waiting.
    async::Runtime runtime_ {
        { .worker_threads = 1, .blocking_threads = 1, .transfer_threads = 1, .on_escaped_exception = {} }
    };
    // Declared after runtime_ because it is built from that runtime's executor; reverse
    // destruction then releases this reference before the runtime goes.
    std::shared_ptr<HttpMulti> multi_ = std::make_shared<HttpMulti>(runtime_.executor(), 4);
};

// Holds 16 transfers in the middle of their bodies on one transfer thread, cancels one, then the
// rest, and finally sends a normal request to see what the cancelled ones left behind.
TEST_F(HttpMultiTest, ManyTransfersWaitTogetherAndACancelledOneFreesItsHandleAndConnection)
{
    constexpr std::size_t count = 16;
    HttpTestReply stalled = HttpTestReply::text(200, "0123456789");
    // Two of the ten body bytes arrive and then nothing, so no transfer can finish by itself
    // before it is cancelled.
    stalled.stall_after_bytes = 2;
    server_->on("/stall", stalled);
    std::latch mid_body(count);
    std::vector<Started> transfers;
    for (std::size_t index = 0; index < count; ++index) {
        auto request = request_to("/stall");
        auto first = std::make_shared<bool>(true);
        // The sink may run more than once per transfer, but the latch must be counted down exactly
        // 16 times; going below zero is undefined. The flag lets just the first chunk count. The
        // latch is captured by reference, so every transfer has to be taken before the test
        // returns.
        request.body_sink.on_chunk = [&mid_body, first](std::span<std::byte const>, HttpProgress const&) {
            if (std::exchange(*first, false))
                mid_body.count_down();
            return true;
        };
        transfers.push_back(start(std::move(request)));
    }
    // Every transfer has its head and the first bytes of its body: all are in the multi at once.
    ASSERT_TRUE(server_->wait_for_requests(count, patience));
    mid_body.wait();
    EXPECT_EQ(multi_->running_count(), count);

    cancel(transfers[0]);
    auto cancelled = take(transfers[0]);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpErrorKind::Cancelled);
    // The wording names the phase that was cut short. The head had arrived, so it says "read body"
    // and the error keeps status 200.
    EXPECT_EQ(cancelled.error().text, fmt::format("read body from {}: cancelled", server_->origin()));
    EXPECT_EQ(cancelled.error().status, 200);
    // Read straight after the result, without waiting: a transfer must have left the multi by the
    // time its caller is answered.
    EXPECT_EQ(multi_->running_count(), count - 1);

    // All cancels are posted before any result is awaited, so the remaining 15 are torn down close
    // together instead of one by one.
    for (std::size_t index = 1; index < count; ++index)
        cancel(transfers[index]);
    for (std::size_t index = 1; index < count; ++index)
        EXPECT_EQ(take(transfers[index]).error().kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(multi_->running_count(), 0u);
    // Nothing is reused of a connection left mid-answer: the next request opens its own.
    auto next = start(request_to("/quick"));
    auto answered = take(next);
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_EQ(answered->body, "quick");
    // 16 cancelled connections plus one new one make 17, and the last request must have travelled
    // on number 17.
    EXPECT_EQ(server_->accepted_connections(), count + 1);
    EXPECT_EQ(server_->requests().back().connection, count + 1);
    // Seventeen transfers have ended, yet one idle handle is expected, so the cancelled ones must
    // not pile up.
    EXPECT_EQ(multi_->idle_handle_count(), 1u);
}

TEST_F(HttpMultiTest, ACancelledRedirectChainSendsNothingMore)
{
    HttpTestReply held = HttpTestReply::redirect(302, "/quick");
    // Far longer than patience, so the redirect's head cannot arrive during the test and the
    // cancel always lands while the request waits for it.
    held.head_delay = 10min;
    server_->on("/held", held);
    auto request = request_to("/held");
    request.redirects.max_redirects = 5;
    auto transfer = start(std::move(request));
    // Without this wait the cancel could win before anything was sent, and the request count below
    // would be wrong.
    ASSERT_TRUE(server_->wait_for_requests(1, patience));
    cancel(transfer);
    auto cancelled = take(transfer);
    ASSERT_FALSE(cancelled);
    // No head was received, so the phase is "request to" here, not "read body from".
    EXPECT_EQ(cancelled.error().text, fmt::format("request to {}: cancelled", server_->origin()));
    EXPECT_EQ(multi_->running_count(), 0u);

    // Sequential requests keep one connection and one handle; the cancelled hop's connection is
    // not among them, and its redirect was never followed.
    for (int index = 0; index < 3; ++index) {
        auto quick = start(request_to("/quick"));
        ASSERT_TRUE(take(quick));
    }
    // One held request plus three quick ones give four. Connection 1 belonged to the cancelled
    // hop, so all the quick ones must share connection 2.
    auto const seen = server_->requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/held");
    for (std::size_t index = 1; index < seen.size(); ++index) {
        EXPECT_EQ(seen[index].target, "/quick");
        EXPECT_EQ(seen[index].connection, 2u);
    }
    EXPECT_EQ(multi_->idle_handle_count(), 1u);
}

// The chain goes from /a by 302 to /b, which the resolver rewrites to /b?hop=1, then by 307 to /c,
// which it refuses. The server must therefore see two requests and never /c.
TEST_F(HttpMultiTest, EachRedirectHopIsResolvedAndCheckedBeforeItIsFetched)
{
    server_->on("/a", HttpTestReply::redirect(302, "/b"));
    server_->on("/b", HttpTestReply::redirect(307, "/c"));
    server_->on("/c", HttpTestReply::text(200, "c"));
    struct Seen {
        std::string current;
        std::string location;
    };
    // The callbacks run off the test thread, so what they record is guarded. They capture these
    // locals by reference, which holds because the result is taken before the test ends.
    std::mutex mutex;
    std::vector<Seen> resolved;
    std::vector<std::string> peers;
    auto request = request_to("/a");
    request.redirects.max_redirects = 5;
    request.redirects.resolve_target
        = [&](std::string_view current, std::string_view location) -> std::expected<RedirectTarget, std::string> {
        std::lock_guard lock(mutex);
        // Recorded before the refusal and before size() is read: the refused hop is listed too,
        // and the first hop gets number 1.
        resolved.push_back({ std::string(current), std::string(location) });
        if (location == "/c")
            return std::unexpected(std::string("not that one"));
        // The client fetches what this returns, not the Location it was given.
        return RedirectTarget { .url = server_->url(fmt::format("{}?hop={}", location, resolved.size())),
            .host = "127.0.0.1" };
    };
    request.check_peer = [&](HttpPeer const& peer) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex);
        peers.push_back(fmt::format("{}:{}", peer.address, peer.address_port));
        return {};
    };
    auto transfer = start(std::move(request));
    auto refused = take(transfer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::RefusedRedirect);
    EXPECT_EQ(refused.error().text, fmt::format("follow redirect from {}: not that one", server_->origin()));

    std::lock_guard lock(mutex);
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].current, server_->url("/a"));
    EXPECT_EQ(resolved[0].location, "/b");
    // The second hop's current address is the rewritten one that was fetched, not the bare /b from
    // the Location header.
    EXPECT_EQ(resolved[1].current, server_->url("/b?hop=1"));
    EXPECT_EQ(resolved[1].location, "/c");
    auto const seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/a");
    EXPECT_EQ(seen[1].target, "/b?hop=1");
    // Checked before the socket was opened and again before each hop was sent on it.
    auto const peer = fmt::format("127.0.0.1:{}", server_->port());
    // One check at opening and one before each of the two hops make three. It is a lower bound
    // because a further connection would add checks.
    ASSERT_GE(peers.size(), 3u);
    for (auto const& checked : peers)
        EXPECT_EQ(checked, peer);
}

// An answer resumes its caller on the thread that saw it arrive only when that thread serves the
// caller's executor; a caller on another runtime resumes on its own.
TEST_F(HttpMultiTest, ACallerOnAnotherExecutorResumesOnItsOwn)
{
    // A second runtime with its own worker, so the two is_worker_thread() answers can tell where
    // the coroutine woke up.
    async::Runtime other {
        { .worker_threads = 1, .blocking_threads = 1, .transfer_threads = 1, .on_escaped_exception = {} }
    };
    struct Resumed {
        HttpResult result;
        bool on_other = false;
        bool on_multi = false;
    };
    auto promise = std::make_shared<std::promise<Resumed>>();
    auto resumed = promise->get_future();
    // The lambda captures nothing and takes arguments instead: arguments are kept in the coroutine
    // frame, while captures would die with the temporary closure before the coroutine ran.
    asio::co_spawn(
        other.executor(),
        [](std::shared_ptr<HttpMulti> multi, HttpRequest request, async::Runtime& other,
            async::Runtime& runtime) -> asio::awaitable<Resumed> {
            auto result = co_await multi->perform(std::move(request));
            // Both questions are asked after the co_await, so they describe the thread that
            // resumed the caller, not the one that started it.
            co_return Resumed { std::move(result), other.is_worker_thread(), runtime.is_worker_thread() };
        }(multi_, request_to("/quick"), other, runtime_),
        [promise](std::exception_ptr const&, Resumed value) { promise->set_value(std::move(value)); });
    ASSERT_EQ(resumed.wait_for(patience), std::future_status::ready);
    auto const value = resumed.get();
    ASSERT_TRUE(value.result) << value.result.error().text;
    EXPECT_TRUE(value.on_other);
    EXPECT_FALSE(value.on_multi);
}

// Many callers on several threads, each sending requests one after another: a socket's event, a
// new request and an answer may each find the strand busy on another thread, and every answer
// still reaches its caller.
TEST_F(HttpMultiTest, CallersOnSeveralThreadsEachGetEveryAnswer)
{
    // The fixture's runtime has a single worker and could not produce this contention, so the test
    // builds a multi on four workers.
    async::Runtime workers {
        { .worker_threads = 4, .blocking_threads = 1, .transfer_threads = 1, .on_escaped_exception = {} }
    };
    auto multi = std::make_shared<HttpMulti>(workers.executor(), 4);
    constexpr int callers = 8;
    constexpr int requests_each = 25;
    std::vector<std::future<int>> answered;
    for (int caller = 0; caller < callers; ++caller) {
        auto promise = std::make_shared<std::promise<int>>();
        answered.push_back(promise->get_future());
        asio::co_spawn(
            workers.executor(),
            [](std::shared_ptr<HttpMulti> multi, HttpTestServer& server) -> asio::awaitable<int> {
                int count = 0;
                for (int index = 0; index < requests_each; ++index) {
                    HttpRequest request;
                    request.url = server.url("/quick");
                    request.timeouts.total_timeout = patience;
                    // Each caller waits for its answer before sending again, so at most 8 requests
                    // are in flight while 200 are made in total.
                    auto result = co_await multi->perform(std::move(request));
                    // A failed request just lowers the count, which the test thread compares
                    // later; ASSERT contains a plain return and would not compile in a coroutine.
                    if (result && result->body == "quick")
                        ++count;
                }
                co_return count;
            }(multi, *server_),
            [promise](std::exception_ptr const&, int count) { promise->set_value(count); });
    }
    for (auto& count : answered) {
        ASSERT_EQ(count.wait_for(patience), std::future_status::ready);
        EXPECT_EQ(count.get(), requests_each);
    }
    EXPECT_EQ(multi->running_count(), 0u);
    // Exactly 8 * 25 = 200, so no request was lost and none was sent twice.
    EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(callers * requests_each));
}

// HttpMulti does not take a stall timeout: it answers InvalidRequest up front, and the server's
// empty request list shows that nothing went out.
TEST_F(HttpMultiTest, AStallRuleIsRefusedBeforeAnythingIsSent)
{
    auto request = request_to("/quick");
    request.timeouts.stall_timeout = 1s;
    auto transfer = start(std::move(request));
    auto refused = take(transfer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::InvalidRequest);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(multi_->running_count(), 0u);
}

}
}
