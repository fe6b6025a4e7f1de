/*
 * Checks that run_authenticated_http refuses a request when no permit is free, cuts one that
 * outlasts its limit, and gives the permit back however the request ends. Small coroutines take
 * the place of real HTTP steps: one waits for the test, one answers at once, one hangs and one
 * fails. A test either runs one to its end through run(), or spawns it and waits on the permit
 * count before it acts, because a spawned request need not hold its permit yet.
 */
#include "edge-core/secrets/http/authenticated_http_permits.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/one_shot.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace zarn::edge::secrets {
namespace {

using namespace std::chrono_literals;
using common::async::OneShotReceiver;

// Sets its flag when the frame that holds it goes: the request's steps have unwound.
struct UnwindMark {
    // Shared with the test, which reads the flag after the frame and this mark are gone.
    std::shared_ptr<std::atomic<bool>> has_unwound;
    // Runs on a normal return and also when a suspended frame is destroyed, so a cancelled or
    // timed out request sets the flag too.
    ~UnwindMark()
    {
        if (has_unwound)
            *has_unwound = true;
    }
};

// A request's steps that go on only when the test says so.
boost::asio::awaitable<SecretHttpOutcome> held_request(OneShotReceiver<int> release)
{
    // Suspends here and keeps its permit until the test sends a status; a receive that ends
    // without a value becomes an error.
    auto released = co_await release.receive();
    if (!released)
        co_return std::unexpected(std::string("released without a value"));
    co_return HttpStatusResult::of(static_cast<std::uint16_t>(*released));
}

boost::asio::awaitable<SecretHttpOutcome> answered_request(
    std::shared_ptr<std::atomic<int>> starts, std::uint16_t status)
{
    // An awaitable's body does not run until it is awaited, so the count stays at zero when a
    // request is refused before its steps begin.
    ++*starts;
    co_return HttpStatusResult::of(status);
}

boost::asio::awaitable<SecretHttpOutcome> hanging_request(std::shared_ptr<std::atomic<bool>> has_unwound)
{
    UnwindMark mark { std::move(has_unwound) };
    // Far longer than a test lasts: the time limit or an abort has to end this wait, and the
    // return below is not reached.
    co_await common::async::sleep_for(1h);
    co_return HttpStatusResult::of(200);
}

boost::asio::awaitable<SecretHttpOutcome> failing_request()
{
    co_return std::unexpected(std::string("could not resolve the HTTP destination"));
}

class AuthenticatedHttpPermitsTest : public testing::Test {
protected:
    // The outer expected tells whether the task finished, the inner one is the request's outcome;
    // an unfinished task is recorded as a test failure and turned into an error text.
    SecretHttpOutcome run(std::chrono::steady_clock::duration limit, boost::asio::awaitable<SecretHttpOutcome> steps)
    {
        auto outcome = common::async::block_on(runtime, run_authenticated_http(permits, limit, std::move(steps)));
        EXPECT_TRUE(outcome);
        return outcome.value_or(std::unexpected(std::string("the task did not finish")));
    }

    common::async::Runtime runtime;
    // The counts in the tests follow from this number: four held requests leave 0, one held
    // request leaves 3.
    AuthenticatedHttpPermits permits { 4 };
    std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
};

TEST_F(AuthenticatedHttpPermitsTest, AFifthConcurrentRequestIsRefusedAtOnceAndAFinishedOneFreesItsPermit)
{
    std::vector<common::async::OneShotSender<int>> releases;
    std::vector<common::async::JoinHandle<SecretHttpOutcome>> running;
    for (int index = 0; index < 4; ++index) {
        // The test keeps the sender and the request owns the receiver, so each request can be let
        // go on its own.
        auto [sender, receiver] = common::async::make_one_shot<int>();
        releases.push_back(std::move(sender));
        running.push_back(common::async::spawn(
            runtime.executor(), run_authenticated_http(permits, 1h, held_request(std::move(receiver)))));
    }
    // Without this wait the fifth request could take a permit before the four spawned ones do, and
    // would be admitted.
    ASSERT_TRUE(test::eventually([&] { return permits.available() == 0; }));

    // The limit is an hour, so a quick refusal cannot come from the timeout.
    auto refused = run(1h, answered_request(starts, 200));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_many_authenticated_requests);
    EXPECT_EQ(starts->load(), 0) << "a refused request must not start its steps";

    releases[0].send(404);
    auto first = running[0].blocking_join();
    // The first check is for the join itself, the second for the request's outcome.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, HttpStatusResult::of(404));
    // Read straight after the join with no polling: the permit must be back by the time the
    // outcome can be seen. The other three requests still hold theirs.
    EXPECT_EQ(permits.available(), 1u);

    // Takes the one free permit, which shows that a returned permit can be used again.
    auto admitted = run(1h, answered_request(starts, 204));
    ASSERT_TRUE(admitted) << admitted.error();
    EXPECT_EQ(*admitted, HttpStatusResult::of(204));

    for (std::size_t index = 1; index < releases.size(); ++index) {
        releases[index].send(200);
        auto joined = running[index].blocking_join();
        ASSERT_TRUE(joined && *joined);
    }
    EXPECT_EQ(permits.available(), 4u);
}

TEST_F(AuthenticatedHttpPermitsTest, TheRequestLimitCutsAHangUnwindsItAndGivesThePermitBack)
{
    auto has_unwound = std::make_shared<std::atomic<bool>>(false);
    auto outcome = run(50ms, hanging_request(has_unwound));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), authenticated_request_timed_out);
    // Also read without waiting, so the steps must have unwound before the timeout is reported,
    // not some time later.
    EXPECT_TRUE(has_unwound->load());
    EXPECT_EQ(permits.available(), 4u);
}

TEST_F(AuthenticatedHttpPermitsTest, ACancelledCallerGivesThePermitBack)
{
    auto has_unwound = std::make_shared<std::atomic<bool>>(false);
    auto handle
        = common::async::spawn(runtime.executor(), run_authenticated_http(permits, 1h, hanging_request(has_unwound)));
    // Three of four free means the request was admitted; an abort before that might cancel it
    // before it held anything to give back.
    ASSERT_TRUE(test::eventually([&] { return permits.available() == 3; }));
    handle.abort();
    auto joined = handle.blocking_join();
    // Cancellation shows as a failed join, not as an error text inside a SecretHttpOutcome.
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is_cancelled());
    EXPECT_TRUE(has_unwound->load());
    EXPECT_EQ(permits.available(), 4u);
}

TEST_F(AuthenticatedHttpPermitsTest, AFailureOfTheStepsPassesThroughAndGivesThePermitBack)
{
    auto outcome = run(1h, failing_request());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "could not resolve the HTTP destination");
    EXPECT_EQ(permits.available(), 4u);
}

}
}
