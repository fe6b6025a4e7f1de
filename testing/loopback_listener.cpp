/*
 * Two start-up steps for test servers, each of which stops at the first Asio call that fails and
 * returns its reason behind the server's name and the step.
 */
#include "testing/loopback_listener.h"

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

namespace zarn::test {

namespace asio = boost::asio;

std::expected<void, std::string> load_server_certificate(
    asio::ssl::context& context, TestCertificate const& certificate, std::string_view server)
{
    boost::system::error_code error;
    context.use_certificate_chain(asio::buffer(certificate.certificate_pem), error);
    if (error)
        return std::unexpected(fmt::format("{}: certificate: {}", server, error.message()));
    // The key goes in after the chain: OpenSSL compares it with the certificate already loaded, so
    // a pair that does not match fails here.
    context.use_private_key(asio::buffer(certificate.private_key_pem), asio::ssl::context::pem, error);
    if (error)
        return std::unexpected(fmt::format("{}: private key: {}", server, error.message()));
    return {};
}

std::expected<void, std::string> listen_on_ephemeral_port(
    asio::ip::tcp::acceptor& acceptor, asio::ip::address const& address, std::string_view server)
{
    boost::system::error_code error;
    asio::ip::tcp::endpoint const endpoint(address, 0);
    if (acceptor.open(endpoint.protocol(), error); error)
        return std::unexpected(fmt::format("{}: open: {}", server, error.message()));
    if (acceptor.bind(endpoint, error); error)
        return std::unexpected(fmt::format("{}: bind: {}", server, error.message()));
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
        return std::unexpected(fmt::format("{}: listen: {}", server, error.message()));
    return {};
}

}
