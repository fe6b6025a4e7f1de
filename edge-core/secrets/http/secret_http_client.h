// The HTTPS client of one authenticated request: made for the request, dropped with it, and kept
// small on purpose, because a secret travels in it.
//
// - It connects only to the addresses it was given (the ones resolve_secret_destination judged),
//   in order; the destination's name is never looked up again, and no proxy is ever used, whatever
//   the environment says.
// - TLS: with `ca_pem`, that one certificate is the only trust anchor (the system's roots are not
//   consulted; an intermediate given there anchors the chain too); without it, the system's
//   default verify paths decide. In both modes the server name goes out as SNI (names only, not
//   address literals) and the certificate must match the URL's host.
// - One request on one fresh connection, closed when send() returns. Redirects are not followed:
//   a status from 300 to 399 ends the request without its body being read.
// - The response body is counted and dropped as it arrives, never held: a length announced above
//   the limit fails before any of it is read, a body that grows past it fails at that point.
//   HEAD, 1xx, 204 and 304 responses have no body whatever their Content-Length says. Interim
//   1xx responses (other than 101) are passed over to the final one.
// - Limits: connect and TLS handshake within connect_limit; the request written and the response
//   read to its end within exchange_limit.
//
// build_secret_http_client() fails with the texts of read_destination_host (secret_destination.h) or "could not
// initialize the HTTP executor" (a ca_pem that holds no usable certificate, a TLS set-up that
// failed). send() gives a SecretHttpFailure; secret_http_failure_text() names it for the cloud.
// No error text carries the request or anything of the response.
//
// Threads: one task at a time uses a client; send() runs on the calling task's executor.
#pragma once

#include "common/http/resolver.h"
#include "common/url/url.h"
#include "edge-core/secrets/http/secret_http_limits.h"
#include "edge-core/secrets/http/secret_http_request.h"
#include "edge-core/secrets/http/secret_http_response.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view http_executor_unavailable = "could not initialize the HTTP executor";
inline constexpr std::string_view redirect_refused = "redirect responses are not permitted for secret requests";
inline constexpr std::string_view response_too_large = "authenticated HTTP response exceeds its size limit";
inline constexpr std::string_view response_unreadable = "could not read the authenticated HTTP response";

enum class SecretHttpFailure {
    // No response head: connection, TLS, a time-out, a head the parser refuses.
    Transport,
    // A status from 300 to 399.
    Redirect,
    // The body is (or was announced to be) longer than the limit.
    TooLarge,
    // The body could not be read to its end.
    Unreadable,
};

// The text of each failure: transport_failed, redirect_refused, response_too_large,
// response_unreadable.
std::string_view secret_http_failure_text(SecretHttpFailure failure);

struct SecretHttpResponse {
    std::uint16_t status = 0;
    // The address the request went to, as the connected socket reports it.
    boost::asio::ip::tcp::endpoint peer {};
};

class SecretHttpClient;

// The client of one request to `url`, connecting to `addresses` only.
std::expected<SecretHttpClient, std::string> build_secret_http_client(common::url::Url const& url,
    std::optional<std::string> const& ca_pem, common::http::ResolvedEndpoints addresses,
    SecretHttpLimits const& limits = {});

class SecretHttpClient {
public:
    SecretHttpClient(SecretHttpClient&&) noexcept;
    SecretHttpClient& operator=(SecretHttpClient&&) noexcept;
    ~SecretHttpClient();

    // Sends the request and reads the response to its end.
    boost::asio::awaitable<std::expected<SecretHttpResponse, SecretHttpFailure>> send(SecretHttpRequest request);

    struct Impl;

private:
    friend std::expected<SecretHttpClient, std::string> build_secret_http_client(common::url::Url const&,
        std::optional<std::string> const&, common::http::ResolvedEndpoints, SecretHttpLimits const&);
    explicit SecretHttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Sends through a client made for this request alone and gives the status result, or the failure's
// text. A status outside 200 to 299 (and outside 300 to 399) is a result, not a failure.
boost::asio::awaitable<std::expected<HttpStatusResult, std::string>> send_secret_http_request(
    SecretHttpClient client, SecretHttpRequest request);

}
