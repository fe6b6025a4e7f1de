// Every bound of an authenticated HTTP request, with the program's values as defaults. Tests
// shrink the durations instead of waiting them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zarn::edge::secrets {

struct SecretHttpLimits {
    // Requests running at once in the whole process; one more is refused, not queued.
    std::size_t concurrent_requests = 4;
    // From the moment the permit is taken to the end of the response body: policy, resolution,
    // secret reads and the exchange together.
    std::chrono::steady_clock::duration request_limit = std::chrono::seconds(45);
    // The TCP connection and the TLS handshake.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
    // From the first byte of the request to the last byte of the response body.
    std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(30);
    // How many addresses a destination may resolve to (at least one).
    std::size_t max_addresses = 32;
    // The response body is read and dropped; more than this fails the request.
    std::uint64_t max_body_bytes = 262'144;
    // The status line and header fields of a response.
    std::uint32_t max_header_bytes = 64 * 1024;
};

}
