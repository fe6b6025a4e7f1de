// The process-wide record of the cloud link, and the link's status texts.
//
// LinkState ties the link together: the host the link reports to, which socket loop is the current
// one (the generation), how to stop that loop, and the outbox of the open connection. Start-up
// creates one and passes it down; the connection commands rewrite it, the socket loop publishes and
// removes each connection's outbox and keeps asking whether it is still current, and any subsystem
// sends to the cloud through ws_send_value without knowing about connections.
//
// Threads: every field is guarded by one ordinary mutex, taken through lock() (ws_state_lock) from
// tasks and plain threads alike. No holder waits, sleeps or does I/O under it: the sections only swap
// fields, copy or drop handles, request the stop and push into the outbox without waiting.
#pragma once

#include "common/async/stop_token.h"
#include "common/json/json_fwd.h"
#include "edge-core/ws/edge_host.h"
#include "edge-core/ws/outbox.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge {

enum class WsStatus {
    Connecting,
    Open,
    Closed,
    Unavailable,
    Unauthorized,
};

// "connecting", "open", "closed", "unavailable", "unauthorized".
std::string_view ws_status_text(WsStatus status);

class LinkState {
public:
    struct Fields {
        // The host installed by the last ws_connect; taken out by ws_disconnect.
        std::shared_ptr<EdgeHost> host {};
        // Raised by ws_connect and ws_disconnect only; a socket loop is current while this still
        // equals the value it was started with.
        std::uint64_t generation = 0;
        // The stop signal of the current socket loop.
        std::optional<common::async::StopSource> stop_signal {};
        // The outbox of the connection that is open now.
        std::optional<Outbox> outbox {};
    };

    class Guard {
    public:
        Fields* operator->() { return &state_->fields_; }
        Fields& operator*() { return state_->fields_; }

    private:
        friend class LinkState;
        explicit Guard(LinkState& state)
            : lock_(state.mutex_)
            , state_(&state)
        {
        }
        std::unique_lock<std::mutex> lock_;
        LinkState* state_;
    };

    // Exclusive access until the guard goes (ws_state_lock).
    Guard lock() { return Guard(*this); }

    // The current-generation check of a socket loop.
    bool is_current(std::uint64_t generation);

private:
    std::mutex mutex_; // guards fields_
    Fields fields_;
};

// Sends `value` as compact JSON through the open connection's outbox without waiting. True when it
// was queued; false when no connection is open or the outbox refused it.
bool ws_send_value(LinkState& state, common::json::Value const& value);
// The same for a value already written as compact JSON text.
bool ws_send_text(LinkState& state, std::string text);

// Pushes the text {"action":"tools_changed"} into the open connection's outbox, if any; the outcome
// is ignored.
void ws_notify_tools_changed(LinkState& state);

// Reports `status` to the host unless it equals the loop's last reported status.
void report_ws_status(std::optional<WsStatus>& last_status, EdgeHost const& host, WsStatus status);

// The lock sections of the connection commands.
//
// ws_connect: notifies the old loop's stop signal, drops the open outbox, raises the generation,
// installs `stop` and `host`; returns the new loop's generation.
std::uint64_t link_install_loop(LinkState& state, common::async::StopSource stop, std::shared_ptr<EdgeHost> host);
// ws_disconnect: notifies the stop signal, drops the open outbox, raises the generation; returns the
// host taken out, if one was installed.
std::shared_ptr<EdgeHost> link_take_down(LinkState& state);

}
