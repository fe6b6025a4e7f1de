// The route by which browser tests reach the shipped hosts ("api.zarn.dev", …) on loopback test
// servers: a test CA to trust instead of the system's store, and host:port → 127.0.0.1:port
// mappings (libcurl's connect-to). Only zarn-test-shell fills it; the program leaves it empty,
// and then the bridge trusts the system's store and connects where the names resolve.
//
// A mapped connection counts as checked: the private-destination check of the connected peer is
// not applied to it, since the test itself chose the loopback address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

    bool is_empty() const { return !ca_file && connect_to.empty(); }
};

}
