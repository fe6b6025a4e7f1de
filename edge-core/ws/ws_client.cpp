#include "edge-core/ws/ws_client.h"

#include "common/async/timeout.h"
#include "common/http/http_header.h"
#include "common/text/ascii.h"
#include "edge-core/ws/ws_root_certificates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarn::edge {

namespace {

// A completion token that marks an operation's completion as continuing the work of the thread
// that starts it (Asio's continuation hint). A socket step that completes at once (a send the
// kernel took whole, a read of data already there) then queues its completion on the starting
// worker thread, which runs it as soon as its present step ends, instead of queuing it for the
// whole runtime and waking another worker, which would only find the connection's strand busy and
// go back to sleep. The hint only chooses the thread that runs a completion, never its order: the
// connection's steps all run on its strand.
template <typename Token>
struct AsContinuation {
    Token token;
};

template <typename Handler>
struct ContinuationHandler {
    template <typename... Args>
    void operator()(Args&&... args)
    {
        std::move(handler)(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

    Handler handler;
};

}

}

template <typename Token, typename... Signatures>
struct boost::asio::async_result<zarn::edge::AsContinuation<Token>, Signatures...>
    : boost::asio::async_result<Token, Signatures...> {
    template <typename Initiation>
    struct Wrapper {
        template <typename Handler, typename... Args>
        void operator()(Handler&& handler, Args&&... args) &&
        {
            std::move(initiation)(
                zarn::edge::ContinuationHandler<std::decay_t<Handler>> { std::forward<Handler>(handler) },
                std::forward<Args>(args)...);
        }

        Initiation initiation;
    };

    template <typename Initiation, typename RawToken, typename... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args)
    {
        return boost::asio::async_result<Token, Signatures...>::initiate(
            Wrapper<std::decay_t<Initiation>> { std::forward<Initiation>(initiation) }, token.token,
            std::forward<Args>(args)...);
    }
};

// The wrapped handler's executor, allocator and cancellation slot are the handler's own.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, zarn::edge::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        zarn::edge::ContinuationHandler<Handler> const& wrapped) noexcept
    {
        return Associator<Handler, DefaultCandidate>::get(wrapped.handler);
    }

    static auto get(zarn::edge::ContinuationHandler<Handler> const& wrapped, DefaultCandidate const& candidate) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(wrapped.handler, candidate))
    {
        return Associator<Handler, DefaultCandidate>::get(wrapped.handler, candidate);
    }
};

namespace zarn::edge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// For the reads and writes of an open connection (see AsContinuation).
constexpr AsContinuation<std::remove_const_t<decltype(use_tuple)>> continue_tuple { use_tuple };
constexpr std::string_view token_protocol = "zarn-token";

std::unexpected<WsConnectFailure> failure(std::string text, std::optional<unsigned> status = std::nullopt)
{
    return std::unexpected(WsConnectFailure { .http_status = status, .text = std::move(text) });
}

struct Endpoint {
    // Lower-cased, as written; only "ws" and "wss" connect.
    std::string scheme;
    bool is_tls = false;
    // For resolution and certificate checks: no brackets around an IPv6 address.
    std::string host;
    std::string port;
    // The "Host" header: host and port as written, no user information.
    std::string authority;
    // Path and query; "/" when the path is empty.
    std::string target;
};

std::expected<Endpoint, std::string> read_endpoint(std::string_view text)
{
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return std::unexpected(fmt::format("bad ws url: {}", parsed.error().message()));
    auto const& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty())
        return std::unexpected(std::string("bad ws url: the address has no host"));
    Endpoint endpoint;
    endpoint.scheme = common::text::ascii_lower(url.scheme());
    endpoint.is_tls = endpoint.scheme == "wss";
    if (url.host_type() == boost::urls::host_type::ipv6)
        endpoint.host = url.host_ipv6_address().to_string();
    else
        endpoint.host = std::string(url.host_address());
    endpoint.port = url.has_port() ? std::string(url.port()) : (endpoint.is_tls ? "443" : "80");
    endpoint.authority = std::string(url.encoded_host_and_port());
    endpoint.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query())
        endpoint.target += "?" + std::string(url.encoded_query());
    return endpoint;
}

bool is_loopback_name(std::string const& host)
{
    if (common::text::ascii_lower(host) == "localhost")
        return true;
    boost::system::error_code error;
    auto address = asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

// The connection after a successful handshake. All members run on the strand of the task that made
// it (ws_connection.h).
template <typename Stream>
class BeastConnection final : public WsConnection {
public:
    explicit BeastConnection(std::unique_ptr<websocket::stream<Stream>> stream)
        : stream_(std::move(stream))
    {
        stream_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close && observer_)
                observer_();
        });
    }

    asio::awaitable<std::expected<WsInbound, std::string>> read() override
    {
        buffer_.clear();
        auto [error, size] = co_await stream_->async_read(buffer_, continue_tuple);
        (void)size;
        if (error == websocket::error::closed) {
            WsInbound inbound { .kind = WsInbound::Kind::Close };
            auto code = stream_->reason().code;
            if (code != websocket::close_code::none)
                inbound.close_code = static_cast<std::uint16_t>(code);
            co_return inbound;
        }
        if (error)
            co_return std::unexpected(error.message());
        if (stream_->got_binary())
            co_return WsInbound { .kind = WsInbound::Kind::Binary };
        // The text is lent out of the read buffer, not copied: the link routes each frame before it
        // reads the next.
        auto const data = buffer_.data();
        co_return WsInbound {
            .kind = WsInbound::Kind::Text,
            .text = std::string_view(static_cast<char const*>(data.data()), data.size()),
            .close_code = std::nullopt,
        };
    }

    void set_control_frame_observer(std::function<void()> observer) override { observer_ = std::move(observer); }

    asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override
    {
        stream_->text(true);
        auto [error, size] = co_await stream_->async_write(asio::buffer(text), continue_tuple);
        (void)size;
        if (error)
            co_return std::unexpected(error.message());
        co_return std::expected<void, std::string> {};
    }

    void cancel() override { beast::get_lowest_layer(*stream_).close(); }

    asio::awaitable<void> close() override
    {
        auto [error] = co_await stream_->async_close(websocket::close_reason(websocket::close_code::none), use_tuple);
        (void)error;
    }

private:
    std::unique_ptr<websocket::stream<Stream>> stream_;
    beast::flat_buffer buffer_;
    std::function<void()> observer_;
};

// The opening request's headers in the order the cloud expects, the token offered as the second
// subprotocol, and no User-Agent.
auto handshake_decorator(std::string protocols)
{
    return websocket::stream_base::decorator([protocols = std::move(protocols)](websocket::request_type& request) {
        std::string const host(request[http::field::host]);
        std::string const key(request[http::field::sec_websocket_key]);
        for (auto field :
            { http::field::host, http::field::connection, http::field::upgrade, http::field::sec_websocket_version,
                http::field::sec_websocket_key, http::field::user_agent, http::field::sec_websocket_protocol })
            request.erase(field);
        request.set(http::field::host, host);
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, key);
        request.set(http::field::sec_websocket_protocol, protocols);
    });
}

// Resolves and connects the TCP stream; for plain ws only to loopback addresses.
asio::awaitable<std::expected<void, std::string>> connect_tcp(
    beast::tcp_stream& stream, Endpoint const& endpoint, std::vector<WsConnectTo> const& connect_to)
{
    for (auto const& route : connect_to) {
        if (common::text::ascii_lower(route.host) != common::text::ascii_lower(endpoint.host)
            || std::to_string(route.port) != endpoint.port)
            continue;
        tcp::endpoint const loopback(asio::ip::address_v4::loopback(), route.loopback_port);
        auto [connect_error] = co_await stream.async_connect(loopback, use_tuple);
        if (connect_error)
            co_return std::unexpected(fmt::format("connect {}: {}", endpoint.authority, connect_error.message()));
        co_return std::expected<void, std::string> {};
    }
    tcp::resolver resolver(stream.get_executor());
    auto [resolve_error, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
    if (resolve_error)
        co_return std::unexpected(fmt::format("resolve {}: {}", endpoint.host, resolve_error.message()));
    std::vector<tcp::endpoint> addresses;
    for (auto const& entry : results) {
        if (endpoint.is_tls || entry.endpoint().address().is_loopback())
            addresses.push_back(entry.endpoint());
    }
    if (addresses.empty())
        co_return std::unexpected(fmt::format("resolve {}: no loopback address for plain ws", endpoint.host));
    auto [connect_error, connected] = co_await stream.async_connect(addresses, use_tuple);
    (void)connected;
    if (connect_error)
        co_return std::unexpected(fmt::format("connect {}: {}", endpoint.authority, connect_error.message()));
    co_return std::expected<void, std::string> {};
}

template <typename Stream>
asio::awaitable<std::expected<std::shared_ptr<WsConnection>, WsConnectFailure>> finish_handshake(
    std::unique_ptr<websocket::stream<Stream>> stream, Endpoint endpoint, std::string token)
{
    stream->set_option(handshake_decorator(fmt::format("{}, {}", token_protocol, token)));
    websocket::response_type response;
    auto [error] = co_await stream->async_handshake(response, endpoint.authority, endpoint.target, use_tuple);
    if (error == websocket::error::upgrade_declined)
        co_return failure(fmt::format("handshake: HTTP status {}", response.result_int()), response.result_int());
    if (error)
        co_return failure(fmt::format("handshake: {}", error.message()));
    auto protocol = response.find(http::field::sec_websocket_protocol);
    if (protocol == response.end() || (protocol->value() != token_protocol && protocol->value() != token))
        co_return failure("handshake: the server did not select an offered subprotocol");
    beast::get_lowest_layer(*stream).expires_never();
    co_return std::make_shared<BeastConnection<Stream>>(std::move(stream));
}

}

struct WsClient::Impl {
    asio::ssl::context tls { asio::ssl::context::tls_client };
    std::vector<WsConnectTo> connect_to;
    // The trust anchors go into the TLS context when the first TLS connection needs them: parsing
    // the public roots is a good share of the program's start-up otherwise.
    std::string trust_pem;
    std::once_flag trust_loaded;
    std::string trust_error;

    // Empty, or "load trust anchors: …".
    std::string const& load_trust_anchors()
    {
        std::call_once(trust_loaded, [this] {
            boost::system::error_code error;
            tls.add_certificate_authority(asio::buffer(trust_pem.data(), trust_pem.size()), error);
            if (error)
                trust_error = fmt::format("load trust anchors: {}", error.message());
            trust_pem.clear();
            trust_pem.shrink_to_fit();
        });
        return trust_error;
    }

    asio::awaitable<std::expected<std::shared_ptr<WsConnection>, WsConnectFailure>> attempt(
        Endpoint endpoint, std::string token, std::chrono::milliseconds time_limit)
    {
        auto executor = co_await asio::this_coro::executor;
        beast::tcp_stream tcp_stream(executor);
        // Bounds connect, TLS and the handshake even where a step ignores cancellation: on expiry the
        // socket is closed under the step.
        tcp_stream.expires_after(time_limit);
        auto connected = co_await connect_tcp(tcp_stream, endpoint, connect_to);
        if (!connected)
            co_return failure(std::move(connected).error());
        // Answers leave as soon as they are written: with Nagle's algorithm a second small message
        // written before the first is acknowledged waits for the peer's delayed acknowledgement
        // (tens of milliseconds), which stalls every burst of concurrent answers.
        boost::system::error_code nagle_error;
        tcp_stream.socket().set_option(tcp::no_delay(true), nagle_error);
        if (!endpoint.is_tls) {
            auto stream = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(tcp_stream));
            co_return co_await finish_handshake(std::move(stream), std::move(endpoint), std::move(token));
        }
        if (auto const& trust_error = load_trust_anchors(); !trust_error.empty())
            co_return failure(trust_error);
        auto stream
            = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(tcp_stream), tls);
        auto& tls_stream = stream->next_layer();
        boost::system::error_code address_error;
        asio::ip::make_address(endpoint.host, address_error);
        if (address_error && !SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str()))
            co_return failure(fmt::format("tls {}: cannot set the server name", endpoint.host));
        tls_stream.set_verify_mode(asio::ssl::verify_peer);
        tls_stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
        auto [tls_error] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (tls_error)
            co_return failure(fmt::format("tls handshake with {}: {}", endpoint.authority, tls_error.message()));
        co_return co_await finish_handshake(std::move(stream), std::move(endpoint), std::move(token));
    }
};

std::expected<std::shared_ptr<WsClient const>, std::string> WsClient::create(WsClientOptions options)
{
    auto impl = std::make_unique<Impl>();
    impl->connect_to = std::move(options.connect_to);
    impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
        | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    impl->trust_pem = options.trust_pem ? std::move(*options.trust_pem) : std::string(ws_root_certificates_pem());
    return std::shared_ptr<WsClient const>(new WsClient(std::move(impl)));
}

WsClient::WsClient(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

WsClient::~WsClient() = default;

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, WsConnectFailure>> WsClient::connect(
    std::string endpoint_text, std::string token, std::chrono::milliseconds time_limit) const
{
    auto endpoint = read_endpoint(endpoint_text);
    if (!endpoint)
        co_return failure(std::move(endpoint).error());
    if (!common::http::is_valid_header_value(token))
        co_return failure("bad token header: failed to parse header value");
    if (endpoint->scheme != "ws" && endpoint->scheme != "wss")
        co_return failure(fmt::format("unsupported url scheme `{}`: only ws and wss", endpoint->scheme));
    if (!endpoint->is_tls && !is_loopback_name(endpoint->host))
        co_return failure(
            fmt::format("plain ws to {} refused: the token would travel unencrypted; use wss", endpoint->host));
    auto attempt = impl_->attempt(std::move(*endpoint), std::move(token), time_limit);
    auto result = co_await common::async::with_timeout(time_limit, std::move(attempt));
    if (!result)
        co_return failure(fmt::format("connection attempt timed out after {} ms", time_limit.count()));
    co_return std::move(*result);
}

}
