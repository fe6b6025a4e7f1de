/*
 * Each change of the link happens in one hold of the state's mutex. Installing a loop or taking
 * the link down requests the old loop's stop, removes the outbox and raises the generation
 * together, so is_current turns false for that loop even before it notices the stop. Senders find
 * the outbox and push under the same mutex, so they cannot use one already removed here.
 */
#include "edge-core/ws/link_state.h"

#include "common/json/json_value.h"

namespace zarn::edge {

std::string_view ws_status_text(WsStatus status)
{
    switch (status) {
    case WsStatus::Connecting:
        return "connecting";
    case WsStatus::Open:
        return "open";
    case WsStatus::Closed:
        return "closed";
    case WsStatus::Unavailable:
        return "unavailable";
    case WsStatus::Unauthorized:
        return "unauthorized";
    }
    return "closed";
}

bool LinkState::is_current(std::uint64_t generation)
{
    auto guard = lock();
    return guard->generation == generation;
}

bool ws_send_value(LinkState& state, common::json::Value const& value)
{
    auto guard = state.lock();
    if (!guard->outbox)
        return false;
    return outbox_push(*guard->outbox, json_to_ws_text(value));
}

bool ws_send_text(LinkState& state, std::string text)
{
    auto guard = state.lock();
    if (!guard->outbox)
        return false;
    return outbox_push(*guard->outbox, std::move(text));
}

void ws_notify_tools_changed(LinkState& state)
{
    auto guard = state.lock();
    if (guard->outbox)
        outbox_push(*guard->outbox, std::string(R"({"action":"tools_changed"})"));
}

void report_ws_status(std::optional<WsStatus>& last_status, EdgeHost const& host, WsStatus status)
{
    // An empty last_status equals no status, so a loop's first report always reaches the host.
    if (last_status == status)
        return;
    last_status = status;
    host.ws_status(ws_status_text(status));
}

std::uint64_t link_install_loop(LinkState& state, common::async::StopSource stop, std::shared_ptr<EdgeHost> host)
{
    // Declared before the guard and so destroyed after it: dropping the last outbox copy locks the
    // outbox's own mutex and wakes its writer, which must not happen under this lock.
    std::shared_ptr<EdgeHost> previous_host;
    std::optional<Outbox> previous_outbox;
    auto guard = state.lock();
    if (guard->stop_signal) {
        guard->stop_signal->request_stop();
        guard->stop_signal.reset();
    }
    previous_outbox = std::exchange(guard->outbox, std::nullopt);
    // From generation 4 the new loop gets 5, and is_current(4) turns false.
    ++guard->generation;
    guard->stop_signal = std::move(stop);
    previous_host = std::exchange(guard->host, std::move(host));
    return guard->generation;
}

std::shared_ptr<EdgeHost> link_take_down(LinkState& state)
{
    std::optional<Outbox> previous_outbox;
    auto guard = state.lock();
    if (guard->stop_signal) {
        guard->stop_signal->request_stop();
        guard->stop_signal.reset();
    }
    previous_outbox = std::exchange(guard->outbox, std::nullopt);
    ++guard->generation;
    return std::exchange(guard->host, nullptr);
}

}
