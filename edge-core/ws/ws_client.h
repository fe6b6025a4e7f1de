// The websocket client of the cloud link (Boost.Beast over TCP, and OpenSSL for "wss").
//
// connect() makes one connection attempt: it reads the address, builds the opening handshake with
// the token as the second offered subprotocol ("Sec-WebSocket-Protocol: zarn-token, {token}"),
// connects, runs TLS for "wss" against the trust anchors (by default the public roots embedded in
// the program, ws_root_certificates.h), and checks that the answer is an upgrade whose
// "Sec-WebSocket-Protocol" names one of the two offered values. The whole attempt is bounded by a
// time limit; running out of time is an ordinary failure.
//
// Plain "ws" is allowed only to a loopback host: anywhere else the token would cross the network in
// the clear. No failure text ever contains the token.
//
// The trust anchors are parsed by the first "wss" attempt, not by create(): a text that does not
// parse fails that attempt (and every later one) with "load trust anchors: …".
//
// Threads: a WsClient is immutable after create() and may be shared by every socket loop. connect()
// runs on the calling task's executor; the connection it returns is bound to that executor (see
// ws_connection.h).
#pragma once

#include "edge-core/ws/ws_connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::edge {

// Sends connections for `host`:`port` to 127.0.0.1:`loopback_port` instead of resolving the
// name; the name still goes into the Host header, the server name and the certificate check.
struct WsConnectTo {
    std::string host {};
    std::uint16_t port = 0;
    std::uint16_t loopback_port = 0;
};

struct WsClientOptions {
    // PEM certificates of the authorities trusted for "wss"; none: the embedded public roots.
    std::optional<std::string> trust_pem {};
    // Test builds only (zarn-test-shell), so that the shipped cloud host can be a loopback test
    // server; the program leaves it empty. Host names compare without regard to case.
    std::vector<WsConnectTo> connect_to {};
};

struct WsConnectFailure {
    // The HTTP status of a handshake the server answered with something other than an upgrade.
    std::optional<unsigned> http_status {};
    // What failed, and on what ("bad ws url: ...", "tls handshake: ...").
    std::string text {};

    // 401 or 403: the cloud no longer accepts the token.
    bool is_token_refused() const { return http_status == 401u || http_status == 403u; }
};

class WsClient {
public:
    static std::expected<std::shared_ptr<WsClient const>, std::string> create(WsClientOptions options = {});

    ~WsClient();
    WsClient(WsClient const&) = delete;
    WsClient& operator=(WsClient const&) = delete;

    boost::asio::awaitable<std::expected<std::shared_ptr<WsConnection>, WsConnectFailure>> connect(
        std::string endpoint, std::string token, std::chrono::milliseconds time_limit) const;

    struct Impl;

private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}
