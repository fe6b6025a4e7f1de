/*
 * Carries one request over TLS and reports the final status. build_secret_http_client fills an
 * Impl with the host to verify, the addresses to connect to, the limits and a finished TLS
 * context; send then connects, handshakes, writes, reads heads until a final one arrives, and
 * drains the body through a fixed buffer. Each stage returns its own SecretHttpFailure at once,
 * and send_secret_http_request turns that into text or the status into a result.
 */
#include "edge-core/secrets/http/secret_http_client.h"

#include "edge-core/secrets/http/secret_destination.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>

namespace zarn::edge::secrets {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each step below can map
// its own to a failure kind.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::unexpected<std::string> unavailable()
{
    // OpenSSL keeps errors in a per-thread queue; entries left there could be mistaken for the
    // failure of a later TLS call on this thread.
    ERR_clear_error();
    return std::unexpected(std::string(http_executor_unavailable));
}

// The one certificate of `pem` as the only trust anchor of `context`. Partial chains are accepted,
// so that an intermediate given here anchors the chain without its root.
bool trust_only(asio::ssl::context& context, std::string const& pem)
{
    // The BIO reads from pem's memory without copying it, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        return false;
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate)
        return false;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return false;
    // The store takes its own reference to the certificate, so the unique_ptr still releases the
    // one held here.
    if (X509_STORE_add_cert(store, certificate.get()) != 1
        || X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) {
        // Until the context takes it over, the store is owned here and must be freed by hand.
        X509_STORE_free(store);
        return false;
    }
    // The context takes the store over and frees the one it had (empty: nothing was loaded).
    SSL_CTX_set_cert_store(context.native_handle(), store);
    return true;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using ResponseParser = http::response_parser<http::buffer_body>;

}

struct SecretHttpClient::Impl {
    asio::ssl::context tls { asio::ssl::context::tls_client };
    DestinationHost host;
    common::http::ResolvedEndpoints addresses;
    SecretHttpLimits limits;

    // Names go out as SNI and are matched against the certificate's DNS names; an address
    // literal is matched against its IP addresses and sends no SNI (which may not carry one).
    bool expect_server_identity(TlsStream& stream) const
    {
        SSL* ssl = stream.native_handle();
        // host.name is the bracket-free text of the literal here, which is the form this OpenSSL
        // call parses.
        if (host.address)
            return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.name.c_str()) == 1;
        return SSL_set_tlsext_host_name(ssl, host.name.c_str()) == 1 && SSL_set1_host(ssl, host.name.c_str()) == 1;
    }

    asio::awaitable<std::expected<SecretHttpResponse, SecretHttpFailure>> send(SecretHttpRequest request)
    {
        auto fail = [](SecretHttpFailure failure) { return std::unexpected(failure); };
        // The stream copies its verification settings from tls when it is created, so the context
        // has to be complete before send runs.
        TlsStream stream(co_await asio::this_coro::executor, tls);
        auto& connection = beast::get_lowest_layer(stream);
        // One deadline spans the connect and the handshake, because it is not renewed between
        // them.
        connection.expires_after(limits.connect_limit);
        auto [connect_error, connected] = co_await connection.async_connect(addresses, use_tuple);
        (void)connected;
        // The expected identity must be set before the handshake, which is where the certificate
        // is checked against it.
        if (connect_error || !expect_server_identity(stream))
            co_return fail(SecretHttpFailure::Transport);
        auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (handshake_error)
            co_return fail(SecretHttpFailure::Transport);
        SecretHttpResponse response;
        boost::system::error_code peer_error;
        response.peer = connection.socket().remote_endpoint(peer_error);
        if (peer_error)
            co_return fail(SecretHttpFailure::Transport);

        // Replaces the connect deadline. It is not renewed per read, so a server that trickles
        // bytes cannot stretch the exchange.
        connection.expires_after(limits.exchange_limit);
        auto const message = request.message.view();
        auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(message), use_tuple);
        (void)written;
        if (write_error)
            co_return fail(SecretHttpFailure::Transport);

        // Lives outside the loop because one read may bring in bytes beyond an interim head; the
        // next parser must start from those.
        beast::flat_buffer buffer;
        std::optional<ResponseParser> parser;
        for (;;) {
            // A parser handles a single message, so each head gets a new one.
            parser.emplace();
            parser->header_limit(limits.max_header_bytes);
            // The body is counted below; the parser's own limit would only stop it earlier.
            parser->body_limit(boost::none);
            // A HEAD answer may announce a length but sends no body; without this the parser would
            // wait for bytes that never come.
            if (request.is_head)
                parser->skip(true);
            auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
            (void)head_bytes;
            if (head_error)
                co_return fail(SecretHttpFailure::Transport);
            unsigned const status = parser->get().result_int();
            // An interim answer ("100 Continue", "103 Early Hints") comes before the real one.
            if (status >= 100 && status <= 199 && status != 101)
                continue;
            response.status = static_cast<std::uint16_t>(status);
            break;
        }
        // Tested before is_done, so a 304, which has no body, also ends as Redirect.
        if (response.status >= 300 && response.status <= 399)
            co_return fail(SecretHttpFailure::Redirect);
        if (parser->is_done())
            co_return response;
        // A length equal to the limit is accepted. A chunked body announces none and is caught
        // only by the count below.
        if (auto announced = parser->content_length(); announced && *announced > limits.max_body_bytes)
            co_return fail(SecretHttpFailure::TooLarge);

        std::array<char, 16 * 1024> chunk;
        std::uint64_t received_bytes = 0;
        while (!parser->is_done()) {
            auto& body = parser->get().body();
            // The same chunk is offered again on each pass, overwriting the bytes of the last one.
            body.data = chunk.data();
            body.size = chunk.size();
            auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, *parser, use_tuple);
            (void)read_bytes;
            // After a read, body.size is the space left over: with 16384 offered and 6384 left,
            // 10000 bytes arrived.
            received_bytes += chunk.size() - parser->get().body().size;
            // Counted before the error is looked at, so a body that is over the limit reports
            // TooLarge even if the same read failed.
            if (received_bytes > limits.max_body_bytes)
                co_return fail(SecretHttpFailure::TooLarge);
            // need_buffer only says that the chunk is full; the loop goes on with an empty one.
            if (read_error && read_error != http::error::need_buffer)
                co_return fail(SecretHttpFailure::Unreadable);
        }
        co_return response;
    }
};

std::string_view secret_http_failure_text(SecretHttpFailure failure)
{
    switch (failure) {
    case SecretHttpFailure::Transport:
        return transport_failed;
    case SecretHttpFailure::Redirect:
        return redirect_refused;
    case SecretHttpFailure::TooLarge:
        return response_too_large;
    case SecretHttpFailure::Unreadable:
        return response_unreadable;
    }
    // Reached only by a value outside the enumerators.
    return transport_failed;
}

std::expected<SecretHttpClient, std::string> build_secret_http_client(common::url::Url const& url,
    std::optional<std::string> const& ca_pem, common::http::ResolvedEndpoints addresses, SecretHttpLimits const& limits)
{
    auto host = read_destination_host(url);
    if (!host)
        return std::unexpected(std::move(host).error());
    auto impl = std::make_unique<SecretHttpClient::Impl>();
    impl->host = std::move(*host);
    impl->addresses = std::move(addresses);
    impl->limits = limits;
    auto& tls = impl->tls;
    boost::system::error_code error;
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
            | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
        error);
    if (error)
        return unavailable();
    if (ca_pem) {
        if (!trust_only(tls, *ca_pem))
            return unavailable();
    } else if (SSL_CTX_set_default_verify_paths(tls.native_handle()) != 1) {
        return unavailable();
    }
    // Without verify_peer a TLS client completes the handshake even when the chain or host name
    // does not match, and the trust set-up above would have no effect.
    tls.set_verify_mode(asio::ssl::verify_peer, error);
    if (error)
        return unavailable();
    return SecretHttpClient(std::move(impl));
}

SecretHttpClient::SecretHttpClient(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
SecretHttpClient::SecretHttpClient(SecretHttpClient&&) noexcept = default;
SecretHttpClient& SecretHttpClient::operator=(SecretHttpClient&&) noexcept = default;
SecretHttpClient::~SecretHttpClient() = default;

asio::awaitable<std::expected<SecretHttpResponse, SecretHttpFailure>> SecretHttpClient::send(SecretHttpRequest request)
{
    // The returned coroutine works on *impl_, so this client must stay alive until it finishes. A
    // moved-from client has no Impl and must not be used.
    return impl_->send(std::move(request));
}

asio::awaitable<std::expected<HttpStatusResult, std::string>> send_secret_http_request(
    SecretHttpClient client, SecretHttpRequest request)
{
    // The client is a by-value parameter, so this coroutine's frame keeps its Impl alive across
    // the wait.
    auto response = co_await client.send(std::move(request));
    if (!response)
        co_return std::unexpected(std::string(secret_http_failure_text(response.error())));
    co_return HttpStatusResult::of(response->status);
}

}
