// Where an authenticated HTTP request may connect: the destination URL's host resolved once, and
// every address judged before anything connects. The client (secret_http_client.h) then connects
// to exactly these addresses and never looks the name up again, so the address that was checked
// is the address that receives the secret.
//
// resolve_secret_destination:
//   1. the URL's host ("missing HTTP destination host"), its port or the https default 443
//      ("missing HTTP destination port");
//   2. an address literal is the one address; a name is resolved once through `resolver`
//      ("could not resolve the HTTP destination");
//   3. between 1 and `max_addresses` addresses ("HTTP destination has no usable address set");
//   4. unless `allow_private`, every address public (public_address.h): a single other one gives
//      "private or special HTTP destinations require an explicit local grant".
//
// Threads: any task; the call holds its own share of the resolver.
#pragma once

#include "common/http/resolver.h"
#include "common/url/url.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view missing_destination_host = "missing HTTP destination host";
inline constexpr std::string_view missing_destination_port = "missing HTTP destination port";
inline constexpr std::string_view unresolvable_destination = "could not resolve the HTTP destination";
inline constexpr std::string_view no_usable_address_set = "HTTP destination has no usable address set";
inline constexpr std::string_view private_destination_refused
    = "private or special HTTP destinations require an explicit local grant";

struct DestinationHost {
    // As the URL parser wrote it (a name in lower-case ASCII); an IPv6 address without brackets.
    std::string name;
    // Set when the host is an address literal.
    std::optional<boost::asio::ip::address> address;
    std::uint16_t port = 0;
};

std::expected<DestinationHost, std::string> read_destination_host(common::url::Url const& url);

boost::asio::awaitable<std::expected<common::http::ResolvedEndpoints, std::string>> resolve_secret_destination(
    std::shared_ptr<common::http::Resolver const> resolver, common::url::Url url, bool allow_private,
    std::size_t max_addresses = 32);

}
