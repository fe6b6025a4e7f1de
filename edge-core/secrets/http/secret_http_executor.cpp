/*
 * Chains the destination check to the client build, and the request build to the send, stopping at
 * the first error and passing its text on.
 */
#include "edge-core/secrets/http/secret_http_executor.h"

#include "edge-core/secrets/http/secret_destination.h"

namespace zarn::edge::secrets {

boost::asio::awaitable<std::expected<SecretHttpClient, std::string>> prepare_secret_http_client(
    std::shared_ptr<common::http::Resolver const> resolver, common::url::Url url, std::optional<std::string> ca_pem,
    bool allow_private, SecretHttpLimits limits)
{
    // The url is copied here because the client build below needs it again for the host name to
    // verify.
    auto addresses = co_await resolve_secret_destination(std::move(resolver), url, allow_private, limits.max_addresses);
    if (!addresses)
        co_return std::unexpected(std::move(addresses).error());
    co_return build_secret_http_client(url, ca_pem, std::move(*addresses), limits);
}

boost::asio::awaitable<std::expected<HttpStatusResult, std::string>> send_authenticated_http_request(
    SecretHttpClient client, AuthorizedHttpExchange exchange, CredentialHeader credential)
{
    // Built before anything connects, so a request that cannot be formed never opens a connection.
    auto request
        = build_secret_http_request(exchange.method, exchange.url, credential, exchange.headers, exchange.body);
    if (!request)
        co_return std::unexpected(std::move(request).error());
    co_return co_await send_secret_http_request(std::move(client), std::move(*request));
}

}
