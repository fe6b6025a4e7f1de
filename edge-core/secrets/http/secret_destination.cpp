/*
 * Turns a URL into the endpoints a request may connect to. read_destination_host settles name,
 * literal address and port without any network use; resolve_secret_destination builds on it, asks
 * the resolver only for names, and then passes or refuses the set as a whole.
 */
#include "edge-core/secrets/http/secret_destination.h"

#include "edge-core/secrets/http/public_address.h"

namespace zarn::edge::secrets {

namespace {

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

}

std::expected<DestinationHost, std::string> read_destination_host(common::url::Url const& url)
{
    if (!url.host || url.host->empty())
        return failure(missing_destination_host);
    DestinationHost host;
    if (url.host_kind == common::url::HostKind::Ipv4 || url.host_kind == common::url::HostKind::Ipv6) {
        std::string_view text = *url.host;
        // "[::1]" becomes "::1", the form make_address parses and the one kept in host.name.
        if (url.host_kind == common::url::HostKind::Ipv6 && text.size() >= 2 && text.front() == '['
            && text.back() == ']')
            text = text.substr(1, text.size() - 2);
        boost::system::error_code error;
        auto address = boost::asio::ip::make_address(text, error);
        if (error)
            return failure(missing_destination_host);
        host.name = std::string(text);
        host.address = address;
    } else if (url.host_kind == common::url::HostKind::Domain) {
        host.name = *url.host;
    } else {
        return failure(missing_destination_host);
    }
    // An explicit port wins. Without one, https gives 443 and any other scheme is refused.
    if (url.port)
        host.port = *url.port;
    else if (url.scheme == "https")
        host.port = 443;
    else
        return failure(missing_destination_port);
    return host;
}

boost::asio::awaitable<std::expected<common::http::ResolvedEndpoints, std::string>> resolve_secret_destination(
    std::shared_ptr<common::http::Resolver const> resolver, common::url::Url url, bool allow_private,
    std::size_t max_addresses)
{
    auto host = read_destination_host(url);
    if (!host)
        co_return std::unexpected(std::move(host).error());
    common::http::ResolvedEndpoints endpoints;
    if (host->address) {
        endpoints.emplace_back(*host->address, host->port);
    } else {
        auto resolved = co_await resolver->resolve(host->name, host->port);
        if (!resolved)
            co_return failure(unresolvable_destination);
        endpoints = std::move(*resolved);
    }
    // The empty set has to be refused here, since the loop below would find nothing to object to
    // in it.
    if (endpoints.empty() || endpoints.size() > max_addresses)
        co_return failure(no_usable_address_set);
    if (!allow_private) {
        for (auto const& endpoint : endpoints) {
            if (!is_public_address(endpoint.address()))
                co_return failure(private_destination_refused);
        }
    }
    co_return endpoints;
}

}
