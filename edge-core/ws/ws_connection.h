// One open websocket to the cloud, as the rest of the link sees it: a reading side that yields
// the cloud's frames one at a time and a writing side that sends text frames and the final close.
// The Boost.Beast implementation lives in ws_client.cpp; nothing else includes Beast.
//
// Threads: a connection is bound to the strand of the task that opened it (the socket loop's
// task). read(), write_text() and close() must be awaited from coroutines running on that
// strand; one read and one write (or close) may be in flight at the same time. Ping frames are
// answered by the connection itself while a read is in flight.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge {

struct WsInbound {
    enum class Kind {
        Text,
        Binary,
        // The cloud's close frame; close_code is empty when the frame carried no code.
        Close,
    };
    Kind kind = Kind::Text;
    // The message of a text frame; empty for the other kinds. It lies in the connection's read
    // buffer, so it stays valid only until the next read() of that connection.
    std::string_view text {};
    std::optional<std::uint16_t> close_code {};
};

class WsConnection {
public:
    virtual ~WsConnection() = default;

    // The next data or close frame. An error (the text of the failure) ends the connection.
    virtual boost::asio::awaitable<std::expected<WsInbound, std::string>> read() = 0;

    // Called, on the connection's strand while a read is in flight, for each ping or pong frame
    // that arrives; those frames never come out of read().
    virtual void set_control_frame_observer(std::function<void()> observer) = 0;

    // Writes one text frame and flushes it.
    virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text) = 0;

    // Sends a close frame without a status code and flushes it; failures are not reported.
    virtual boost::asio::awaitable<void> close() = 0;

    // Drops the connection at once, without a close frame: a read or write in flight fails. On the
    // connection's strand, like the rest.
    virtual void cancel() = 0;
};

}
