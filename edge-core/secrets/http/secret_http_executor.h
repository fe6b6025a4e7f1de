// The network half of an authenticated HTTP request, in the two steps the request's road needs
// around the secret reads. The road is a coroutine of its own (inputs by value), run under
// run_authenticated_http (authenticated_http_permits.h):
//
//     policy check                                       (the caller's)
//     auto client = co_await prepare_secret_http_client(resolver, url, ca_pem, allow_private, limits);
//     secret reads, policy recheck                       (the caller's)
//     auto credential = bearer_credential(value);        (or header_credential, basic_credential)
//     co_return co_await send_authenticated_http_request(std::move(*client), exchange, std::move(*credential));
//
// prepare_secret_http_client resolves and judges the destination (secret_destination.h) and builds
// the client pinned to the judged addresses (secret_http_client.h), before any secret is read, so
// that a refused destination costs no provider read and no connection. Its texts are those two
// headers'. send_authenticated_http_request builds the request (secret_http_request.h: "invalid
// HTTP method", "authenticated HTTP transport failed") and sends it (the failure texts of
// secret_http_client.h); a response gives its HttpStatusResult.
//
// Threads: any task; the call holds its own share of the resolver.
#pragma once

#include "common/http/resolver.h"
#include "common/url/url.h"
#include "edge-core/secrets/http/secret_http_client.h"
#include "edge-core/secrets/http/secret_http_limits.h"
#include "edge-core/secrets/http/secret_http_request.h"
#include "edge-core/secrets/http/secret_http_response.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zarn::edge::secrets {

// What the policy allowed: the request as the caller asked for it, with the parsed URL the policy
// judged.
struct AuthorizedHttpExchange {
    std::string method;
    common::url::Url url;
    CallerHeaders headers;
    std::optional<std::string> body;
};

boost::asio::awaitable<std::expected<SecretHttpClient, std::string>> prepare_secret_http_client(
    std::shared_ptr<common::http::Resolver const> resolver, common::url::Url url, std::optional<std::string> ca_pem,
    bool allow_private, SecretHttpLimits limits);

boost::asio::awaitable<std::expected<HttpStatusResult, std::string>> send_authenticated_http_request(
    SecretHttpClient client, AuthorizedHttpExchange exchange, CredentialHeader credential);

}
