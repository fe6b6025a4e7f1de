// The route by which browser tests reach the shipped hosts ("api.zarn.dev", …) on loopback test
// servers: a test CA to trust instead of the system's store, and host:port → 127.0.0.1:port
// mappings (libcurl's connect-to). Only zarn-test-shell fills it; the program leaves it empty,
// and then the bridge trusts the system's store and connects where the names resolve.
//
// A mapped connection counts as checked: the private-destination check of the connected peer is
// not applied to it, since the test itself chose the loopback address.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarn::desktop {

struct BrandConnectTo {
    std::string host;
    std::uint16_t port = 0;
    // A loopback port on 127.0.0.1.
    std::uint16_t loopback_port = 0;
};

struct BrandTestRoute {
    std::optional<std::filesystem::path> ca_file;
    std::vector<BrandConnectTo> connect_to;
    // Names that answer 127.0.0.1 as if the resolver said so (host, port; loopback_port unused).
    // Unlike connect_to these are not counted as checked: they stand for a public name whose
    // address is private, which the peer check must refuse.
    std::vector<BrandConnectTo> resolve_to_loopback;

    bool is_empty() const { return !ca_file && connect_to.empty() && resolve_to_loopback.empty(); }
};

// The route from command-line arguments, each with its value: "--test-ca FILE" and
// "--connect-to HOST:PORT=LOCALPORT" (repeatable). An unknown or malformed argument is an error.
std::expected<BrandTestRoute, std::string> parse_brand_test_route(std::span<char* const> arguments);

}
