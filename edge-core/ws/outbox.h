// The outbox of one open connection: every message the system sends to the cloud waits here until
// the connection's writer task takes it out and writes it into the websocket.
//
// The outbox bounds what may wait: at most OutboxLimits::queue_frames messages and
// OutboxLimits::budget_bytes of message text, no single message over max_frame_bytes. A sender
// never waits for the socket: a message that cannot be queued is dropped and marks the outbox
// overflowed, which makes the writer close the connection instead of letting a slow or dead socket
// pile up replies. Nothing clears that mark; the next connection gets a new outbox.
//
//     auto [outbox, receiver] = make_outbox();
//     spawn(executor, outbox_writer(std::move(receiver), connection, timings));
//     outbox_push(outbox, json_to_ws_text(reply));
//
// Ownership: Outbox is a handle, copied freely (one copy per holder); the queue closes when the
// last copy is gone or when the receiver is gone. Exactly one OutboxReceiver exists per outbox and
// only its writer takes messages out.
//
// Threads: outbox_push may be called from any thread or task and never waits, so callers may hold
// other locks around it. On a thread of the writer's runtime, a push to an idle writer runs the
// writer's next step inside the push (it takes the message out and starts writing it, taking no
// lock but the outbox's own); the write completes later, on the writer's strand.
// outbox_push_blocking and outbox_push_all_blocking block their thread and are for blocking-pool
// threads only, never for a task of the runtime; a pusher that makes several messages at once (a
// streamed answer's read) hands them over together, so that the writer wakes once for them. The
// writer takes everything waiting at each wake-up. outbox_next and outbox_writer run in one task.
#pragma once

#include "common/json/json_fwd.h"
#include "edge-core/ws/ws_connection.h"
#include "edge-core/ws/ws_timings.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::edge {

namespace detail {
struct OutboxCore;
struct OutboxSenders;
}

struct OutboxPair;

class Outbox {
public:
    // Whether a failed push marked this outbox; never reset.
    bool is_overflowed() const;
    // Messages and bytes (one per empty message) waiting in the queue now.
    std::size_t queued_frames() const;
    std::size_t queued_bytes() const;
    // The largest message this outbox takes; a sender that must not overflow it measures first.
    std::size_t max_frame_bytes() const;

private:
    friend struct OutboxPair;
    friend OutboxPair make_outbox(OutboxLimits limits);
    friend bool outbox_push(Outbox const& outbox, std::string text);
    friend void outbox_push_blocking(Outbox const& outbox, std::string text, std::chrono::milliseconds timeout);
    friend void outbox_push_all_blocking(
        Outbox const& outbox, std::vector<std::string>& texts, std::chrono::milliseconds timeout);
    explicit Outbox(std::shared_ptr<detail::OutboxSenders> senders);

    detail::OutboxCore& core() const;

    std::shared_ptr<detail::OutboxSenders> senders_;
};

class OutboxReceiver {
public:
    OutboxReceiver(OutboxReceiver&&) noexcept;
    OutboxReceiver& operator=(OutboxReceiver&&) noexcept;
    // Closes the queue: waiting blocking pushers give up, later pushes overflow, and the messages
    // still queued are dropped.
    ~OutboxReceiver();

private:
    friend OutboxPair make_outbox(OutboxLimits limits);
    friend boost::asio::awaitable<std::optional<std::string>> outbox_next(OutboxReceiver& receiver);

public:
    // Internal.
    struct State;

private:
    explicit OutboxReceiver(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct OutboxPair {
    Outbox outbox;
    OutboxReceiver receiver;
};

OutboxPair make_outbox(OutboxLimits limits = {});

// The compact JSON text of `value` (members in the value's own order), as a text message.
std::string json_to_ws_text(common::json::Value const& value);

// Queues a text message without ever waiting. True when it was queued; false when it was dropped,
// which also marks the outbox overflowed unless it was already. Dropped messages are not logged.
bool outbox_push(Outbox const& outbox, std::string text);

// Queues a text message from a thread that may block, waiting up to `timeout` for budget and a
// queue slot. A message that still cannot be queued is dropped and marks the outbox overflowed.
void outbox_push_blocking(Outbox const& outbox, std::string text,
    std::chrono::milliseconds timeout = WsTimings {}.outbox_blocking_push_timeout);

// Queues several text messages in this order, as outbox_push_blocking would one after the other
// (each waits up to `timeout` for room), but wakes the writer once for all of them instead of once
// each. The first message that cannot be queued overflows the outbox; it and those after it are
// dropped. `texts` is left empty, its capacity kept for the next batch.
void outbox_push_all_blocking(Outbox const& outbox, std::vector<std::string>& texts,
    std::chrono::milliseconds timeout = WsTimings {}.outbox_blocking_push_timeout);

// The writer's receive step: the next message, or none once the outbox overflowed or its queue is
// closed and empty. Each wake-up takes every message waiting out of the queue; a message's slot and
// budget come back when this step hands it to the writer, before it is written.
boost::asio::awaitable<std::optional<std::string>> outbox_next(OutboxReceiver& receiver);

// The writer task of one connection: writes the messages in the order their pushes completed,
// each within timings.outbox_send_timeout; on the end of the outbox, an overflow or a failed or
// late write, it closes the connection within timings.outbox_close_timeout (a close frame without
// a code) and ends. Dropping the receiver on the way out closes the queue.
boost::asio::awaitable<void> outbox_writer(
    OutboxReceiver receiver, std::shared_ptr<WsConnection> sink, WsTimings timings);

}
