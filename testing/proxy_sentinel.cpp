/*
 * Listens on loopback only to count who connects. start() makes the acceptor non-blocking, and
 * connection_count() relies on that to empty the listen queue and return.
 */
#include "testing/proxy_sentinel.h"

#include "testing/loopback_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace zarn::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ProxySentinel::State {
    // Declared before the acceptor, which uses it and so must be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor { io };
    std::size_t connections = 0;
};

ProxySentinel::ProxySentinel(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

ProxySentinel::~ProxySentinel() = default;

std::expected<std::unique_ptr<ProxySentinel>, std::string> ProxySentinel::start()
{
    auto state = std::make_unique<State>();
    auto listening = listen_on_ephemeral_port(state->acceptor, asio::ip::address_v4::loopback(), "proxy sentinel");
    if (!listening)
        return std::unexpected(listening.error());
    boost::system::error_code error;
    // Without this, accept() on an empty queue would wait for a client that may never come.
    state->acceptor.non_blocking(true, error);
    if (error)
        return std::unexpected(fmt::format("proxy sentinel: non-blocking: {}", error.message()));
    return std::unique_ptr<ProxySentinel>(new ProxySentinel(std::move(state)));
}

std::uint16_t ProxySentinel::port() const
{
    return state_->acceptor.local_endpoint().port();
}

std::string ProxySentinel::url() const
{
    return fmt::format("http://127.0.0.1:{}", port());
}

void ProxySentinel::point_environment(ScopedEnvironment& environment) const
{
    for (char const* name : { "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy" })
        environment.set(name, url());
    // A host listed here would bypass the proxy, and a count of zero would then prove nothing.
    environment.unset("NO_PROXY");
    environment.unset("no_proxy");
}

// The total carries over between calls: two waiting clients give 2, and one more later gives 3.
// Each socket closes at the end of its round, so the client sees its connection end.
std::size_t ProxySentinel::connection_count()
{
    for (;;) {
        boost::system::error_code error;
        tcp::socket socket(state_->io);
        state_->acceptor.accept(socket, error);
        // An empty queue shows up as a would-block error, the usual way out; other errors end the
        // count too.
        if (error)
            break;
        ++state_->connections;
    }
    return state_->connections;
}

}
