// Every limit and timing of the cloud link, with the values the link runs on as defaults. Tests
// build their own with millisecond values so that reconnects, heartbeats and time-outs take
// milliseconds instead of minutes.
#pragma once

#include <chrono>
#include <cstddef>

namespace zarn::edge {

// Bounds of one connection's outbox (outbox.h).
struct OutboxLimits {
    // Slots of the message queue.
    std::size_t queue_frames = 64;
    // Byte budget shared by all queued messages (16 MiB).
    std::size_t budget_bytes = 16 * 1024 * 1024;
    // Largest message ever queued (8 MiB); a message of exactly this length is accepted.
    std::size_t max_frame_bytes = 8 * 1024 * 1024;
};

struct WsTimings {
    // Writing one message into the socket.
    std::chrono::milliseconds outbox_send_timeout { 30'000 };
    // Closing the socket when the writer ends.
    std::chrono::milliseconds outbox_close_timeout { 3'000 };
    // The waiting push of outbox_push_blocking.
    std::chrono::milliseconds outbox_blocking_push_timeout { 30'000 };

    // A ping is queued at once when a connection opens and then every period.
    std::chrono::milliseconds heartbeat_period { 15'000 };
    // A heartbeat tick that finds more silence than this ends the connection (exactly this much
    // still counts as alive).
    std::chrono::milliseconds silence_limit { 25'000 };

    // The first wait after a failure; it doubles after each further failure up to the ceiling.
    std::chrono::milliseconds backoff_initial { 1'000 };
    std::chrono::milliseconds backoff_ceiling { 30'000 };

    // One connection attempt: name resolution, TCP, TLS and the opening handshake together. An
    // attempt that takes longer is an ordinary failed attempt, so that a peer that accepts TCP
    // and never finishes TLS cannot stall the link for ever.
    std::chrono::milliseconds connect_timeout { 30'000 };
};

}
