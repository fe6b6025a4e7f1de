// A scriptable stand-in for the cloud's websocket endpoint, on a loopback address and an ephemeral
// port, plain ("ws") or with TLS from a TestCa ("wss").
//
// Each connection attempt takes the next queued script (FakeCloudScript), or the default script
// when none is queued. A script decides how the handshake ends (upgrade with a chosen subprotocol,
// or an HTTP status such as 401, 403, 404 or 500), whether the server stalls (accepts TCP and never
// finishes TLS or the handshake), which frames it sends after opening, whether it closes with a
// code, whether it answers the client's {"action":"ping"} texts, echoes texts, or stops reading.
// Tests can also push frames or a close into the newest open connection at any time.
//
// Everything the server sees is recorded per connection attempt, in order: the handshake request
// (target and headers), whether it was upgraded, every text frame received, and how the
// connection ended.
//
// Plain HTTP requests (not websocket upgrades) to a path scripted with on_http() get that reply
// (status, headers, body) and the connection closes, so that addresses derived from the link's,
// such as kit archives, reach the same host and port. They are recorded like handshakes (never
// upgraded) and take a connection attempt's script like any attempt.
//
// Ownership and threads: start() returns the only owner. The server runs its own thread and I/O
// context; every public member may be called from any thread. Destroying the server (or stop())
// closes every connection, stalled ones included, and joins the thread.
#pragma once

#include "testing/http_test_server.h"
#include "testing/test_ca.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::test {

struct FakeCloudScript {
    // Accept the TCP connection and then never read or answer (TLS and the handshake never end).
    bool is_stalled = false;
    // Answer the handshake with this HTTP status instead of upgrading.
    std::optional<unsigned> refuse_status {};
    // The "Sec-WebSocket-Protocol" of the upgrade; none leaves the header out.
    std::optional<std::string> subprotocol { "zarn-token" };
    // Text frames sent right after the upgrade.
    std::vector<std::string> frames {};
    // After the frames (and close_delay), send a close frame with this code; 0 sends one without a
    // code.
    std::optional<std::uint16_t> close_code {};
    std::chrono::milliseconds close_delay { 0 };
    // Answer each {"action":"ping"} with {"type":"pong"}; false keeps the server silent.
    bool answers_pings = true;
    // Send every other text frame straight back.
    bool echoes = false;
    // Never read after the upgrade, so that the client's writes back up.
    bool stops_reading = false;
    // Send a websocket ping frame this often (0: never), the only sign of life the server gives.
    std::chrono::milliseconds ping_interval { 0 };
};

struct FakeCloudConnection {
    std::chrono::steady_clock::time_point accepted_at {};
    // The opening handshake; empty for a stalled attempt.
    RecordedRequest request {};
    bool is_upgraded = false;
    // Text frames received, in order (pings included).
    std::vector<std::string> received {};
    // The connection has ended (closed by either side or failed).
    bool has_ended = false;
    // The client sent a close frame; the code it carried (0 for none).
    std::optional<std::uint16_t> client_close_code {};
};

struct FakeCloudOptions {
    // Serve wss with this certificate; none: plain ws.
    std::optional<TestCertificate> tls {};
};

class FakeCloud {
public:
    static std::expected<std::unique_ptr<FakeCloud>, std::string> start(FakeCloudOptions options = {});

    FakeCloud(FakeCloud const&) = delete;
    FakeCloud& operator=(FakeCloud const&) = delete;
    ~FakeCloud();

    // Queues a script for the next connection attempt that has none.
    void script(FakeCloudScript script);
    // Answers plain (non-upgrade) requests for `path` (the target up to any '?') with `reply`; only its
    // status, headers and body are used.
    void on_http(std::string path, HttpTestReply reply);
    // The script of attempts when the queue is empty (initially the plain upgrade).
    void set_default_script(FakeCloudScript script);

    // "ws://127.0.0.1:PORT/ws?..." or "wss://..." with `path_and_query`.
    std::string url(std::string_view path_and_query = "/ws?client_type=desktop") const;
    std::uint16_t port() const;

    // Sends a text frame, or a close frame (0: without a code), on the newest upgraded connection
    // that is still open; false when there is none.
    bool send_text(std::string text);
    bool close_newest(std::uint16_t code);

    // Every connection attempt so far, in order of acceptance.
    std::vector<FakeCloudConnection> connections() const;
    // Waits until `condition` holds for the recorded attempts; false if the time ran out first.
    bool wait_until(std::function<bool(std::vector<FakeCloudConnection> const&)> const& condition,
        std::chrono::milliseconds timeout) const;
    // Texts received on all connections, pings ({"action":"ping"}) left out.
    std::vector<std::string> received_without_pings() const;

    void stop();

    struct State;

private:
    explicit FakeCloud(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}
