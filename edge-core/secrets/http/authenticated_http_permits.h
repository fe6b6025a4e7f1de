// The process-wide bound on authenticated HTTP requests, and the frame every such request runs in:
// a permit taken without waiting (a request over the bound is refused at once, so a burst of cloud
// calls cannot queue up secret uses), and one time limit over everything the request does after
// that. The permit goes back when the request ends, whatever the outcome: success, failure, the
// time limit, or the caller's task being cancelled.
//
//     auto outcome = co_await run_authenticated_http(permits, limits.request_limit, execute(...));
//
// Failure texts, besides whatever `steps` returns:
//   "too many active authenticated HTTP requests"  (no permit free; `steps` never starts)
//   "authenticated HTTP request timed out"         (the limit passed; `steps` was cancelled where it
//                                                   waited and has unwound)
//
// Threads: one AuthenticatedHttpPermits per process (the program's edge tool services hold it);
// run_authenticated_http from any task. The permits must outlive every request.
#pragma once

#include "common/async/semaphore.h"
#include "edge-core/secrets/http/secret_http_limits.h"
#include "edge-core/secrets/http/secret_http_response.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view too_many_authenticated_requests = "too many active authenticated HTTP requests";
inline constexpr std::string_view authenticated_request_timed_out = "authenticated HTTP request timed out";

class AuthenticatedHttpPermits {
public:
    explicit AuthenticatedHttpPermits(std::size_t permits = SecretHttpLimits {}.concurrent_requests)
        : semaphore_(permits)
    {
    }

    std::optional<common::async::Semaphore::Permit> try_take() { return semaphore_.try_acquire(); }
    std::size_t available() const { return semaphore_.available_permits(); }

private:
    common::async::Semaphore semaphore_;
};

using SecretHttpOutcome = std::expected<HttpStatusResult, std::string>;

boost::asio::awaitable<SecretHttpOutcome> run_authenticated_http(AuthenticatedHttpPermits& permits,
    std::chrono::steady_clock::duration request_limit, boost::asio::awaitable<SecretHttpOutcome> steps);

}
