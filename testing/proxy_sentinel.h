// A listener that stands where a proxy would be, to prove that a client never went there: point
// the proxy variables of the environment at it, run the client, and read how many connections
// reached it (zero, for a client that must not use proxies).
//
//     auto sentinel = zarn::test::ProxySentinel::start();
//     zarn::test::ScopedEnvironment environment;
//     (*sentinel)->point_environment(environment);
//     ... run the client ...
//     EXPECT_EQ((*sentinel)->connection_count(), 0u);
//
// Nothing is served: the kernel completes the connections into the listen queue and
// connection_count() takes them out of it without waiting.
//
// Threads: one thread at a time.
#pragma once

#include "testing/scoped_environment.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zarn::test {

class ProxySentinel {
public:
    static std::expected<std::unique_ptr<ProxySentinel>, std::string> start();

    ~ProxySentinel();
    ProxySentinel(ProxySentinel const&) = delete;
    ProxySentinel& operator=(ProxySentinel const&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT".
    std::string url() const;
    // Sets every proxy variable a client may read (http, https and all, both letter cases) to
    // url(), and clears NO_PROXY and no_proxy.
    void point_environment(ScopedEnvironment& environment) const;
    // Connections that reached the listener so far.
    std::size_t connection_count();

private:
    struct State;
    explicit ProxySentinel(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}
