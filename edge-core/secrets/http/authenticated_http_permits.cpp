#include "edge-core/secrets/http/authenticated_http_permits.h"

#include "common/async/timeout.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace zarn::edge::secrets {

namespace {

// The steps turn a cancellation into an ordinary failure (a socket read that was aborted is a
// transport failure to them). Once the limit has cancelled them, that failure is not the outcome:
// the time limit is.
boost::asio::awaitable<SecretHttpOutcome> abandoned_when_cancelled(boost::asio::awaitable<SecretHttpOutcome> steps)
{
    auto outcome = co_await std::move(steps);
    auto const cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return outcome;
}

}

boost::asio::awaitable<SecretHttpOutcome> run_authenticated_http(AuthenticatedHttpPermits& permits,
    std::chrono::steady_clock::duration request_limit, boost::asio::awaitable<SecretHttpOutcome> steps)
{
    auto permit = permits.try_take();
    if (!permit)
        co_return std::unexpected(std::string(too_many_authenticated_requests));
    // with_timeout awaits the cancelled steps to their end, so nothing of the request is still
    // running when the permit goes back below.
    auto bounded = abandoned_when_cancelled(std::move(steps));
    auto outcome = co_await common::async::with_timeout(request_limit, std::move(bounded));
    if (!outcome)
        co_return std::unexpected(std::string(authenticated_request_timed_out));
    co_return std::move(*outcome);
}

}
