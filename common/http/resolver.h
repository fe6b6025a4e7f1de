// Name resolution as a seam: the addresses a host name stands for, asked once, so that a caller
// which checks the addresses connects to exactly what it checked (it never hands the name to a
// second resolver). The system's resolver runs getaddrinfo on a pool thread; tests use
// test::FakeResolver, which answers made-up names from a table without touching the system.
//
// resolve() gives TCP endpoints (the address with `port`), in the resolver's order, each address
// once. Errors: "resolve {host}: {reason}".
//
// Threads: resolve() may be called from any task, several at once. The resolver must outlive the
// calls.
#pragma once

#include "common/async/executor.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zarn::common::http {

using ResolvedEndpoints = std::vector<boost::asio::ip::tcp::endpoint>;

class Resolver {
public:
    virtual ~Resolver() = default;
    virtual boost::asio::awaitable<std::expected<ResolvedEndpoints, std::string>> resolve(
        std::string host, std::uint16_t port) const = 0;
};

// getaddrinfo (stream sockets, IPv4 and IPv6) on `lookup_executor`, one thread held per lookup. A
// lookup of a name the hosts file does not list waits on the DNS servers, up to the system
// resolver's own time-outs (seconds): the caller picks the pool that such a wait belongs on.
std::shared_ptr<Resolver const> make_system_resolver(async::Executor lookup_executor);

}
