// What the loopback test servers (HttpTestServer, FakeCloud) share when they start: the TLS server
// context from a test certificate and a listening acceptor on an ephemeral port. Error texts start
// with `server` ("test server: bind: …").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "testing/test_ca.h"

namespace zarn::test {

std::expected<void, std::string> load_server_certificate(
    boost::asio::ssl::context& context, TestCertificate const& certificate, std::string_view server);

// Opens, binds (port 0) and listens; the port is the acceptor's local endpoint afterwards.
std::expected<void, std::string> listen_on_ephemeral_port(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::address const& address, std::string_view server);

}
