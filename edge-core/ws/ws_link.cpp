#include "edge-core/ws/ws_link.h"

#include "common/async/join_handle.h"
#include "common/async/sleep.h"
#include "common/logging/logging.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

namespace zarn::edge {

namespace asio = boost::asio;

namespace {

constexpr std::string_view ping_text = R"({"action":"ping"})";
constexpr std::uint16_t close_code_policy = 1008;
constexpr std::uint16_t close_code_not_provisioned = 4404;

common::logging::Logger& client_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::ws::client");
    return log;
}

// What the branches of one open connection share; they all run on the loop's strand.
struct ConnectionShared {
    std::shared_ptr<LinkState> state {};
    std::uint64_t generation = 0;
    std::shared_ptr<EdgeHost> host {};
    WsLoopStatus* status = nullptr;
    std::chrono::steady_clock::time_point last_inbound {};

    // A frame other than a close frame arrived.
    void on_inbound()
    {
        last_inbound = std::chrono::steady_clock::now();
        if (status->unavailable && state->is_current(generation)) {
            status->unavailable = false;
            report_ws_status(status->last_status, *host, WsStatus::Open);
        }
    }
};

// Publishes the connection's outbox in the link state, unless the loop is no longer current.
bool publish_outbox(LinkState& state, std::uint64_t generation, Outbox const& outbox)
{
    std::optional<Outbox> previous;
    auto guard = state.lock();
    if (guard->generation != generation)
        return false;
    previous = std::exchange(guard->outbox, outbox);
    return true;
}

// Empties the link state's outbox when the loop is still current.
void withdraw_outbox(LinkState& state, std::uint64_t generation)
{
    std::optional<Outbox> removed;
    auto guard = state.lock();
    if (guard->generation == generation)
        removed = std::exchange(guard->outbox, std::nullopt);
}

// The reason of the branch that ended first; a branch that failed with an exception ends the
// connection like a stream that ended.
template <typename Results>
CloseReason first_reason(Results const& results)
{
    auto const pick
        = [](std::exception_ptr const& error, CloseReason reason) { return error ? CloseReason::Ended : reason; };
    switch (std::get<0>(results)[0]) {
    case 0:
        return pick(std::get<1>(results), std::get<2>(results));
    case 1:
        return pick(std::get<3>(results), std::get<4>(results));
    case 2:
        return pick(std::get<5>(results), std::get<6>(results));
    default:
        return pick(std::get<7>(results), std::get<8>(results));
    }
}

asio::awaitable<bool> is_cancelled()
{
    auto cancellation = co_await asio::this_coro::cancellation_state;
    co_return cancellation.cancelled() != asio::cancellation_type::none;
}

// "open" is reported once the connection's outbox is in place, so that whatever a subsystem sends on
// hearing it reaches the cloud instead of being dropped as sent while no connection is open. Out of
// line for the reason below.
[[gnu::noinline]] void report_open(WsLoopStatus& status, EdgeHost const& host)
{
    if (!status.unavailable)
        report_ws_status(status.last_status, host, WsStatus::Open);
}

// The four branches of an open connection stay out of line: g++ 12, inlining their frame
// allocation into run_connection, reports a false -Wmismatched-new-delete there.
[[gnu::noinline]] asio::awaitable<CloseReason> write_outbox(
    OutboxReceiver receiver, std::shared_ptr<WsConnection> connection, WsTimings timings)
{
    co_await outbox_writer(std::move(receiver), std::move(connection), timings);
    co_return CloseReason::Ended;
}

[[gnu::noinline]] asio::awaitable<CloseReason> wait_for_stop(common::async::StopToken stop)
{
    co_await stop.wait();
    co_return CloseReason::Stopped;
}

[[gnu::noinline]] asio::awaitable<CloseReason> beat(
    Outbox outbox, std::shared_ptr<ConnectionShared> shared, WsTimings timings)
{
    for (;;) {
        auto const silence = std::chrono::steady_clock::now() - shared->last_inbound;
        if (silence > timings.silence_limit) {
            ZARN_LOG_WARN(client_log(), "zarn ws: heartbeat timeout; cycling socket");
            co_return CloseReason::Ended;
        }
        outbox_push(outbox, std::string(ping_text));
        co_await common::async::sleep_for(timings.heartbeat_period);
    }
}

[[gnu::noinline]] asio::awaitable<CloseReason> read_frames(std::shared_ptr<WsConnection> connection,
    std::shared_ptr<ConnectionShared> shared, WsRouter router, WsHandlerContext context, Outbox outbox,
    McpRequestTable* mcp_requests, std::string endpoint)
{
    for (;;) {
        auto frame = co_await connection->read();
        if (!frame) {
            if (!co_await is_cancelled())
                ZARN_LOG_WARN(client_log(), "zarn ws: read error: {}", frame.error());
            co_return CloseReason::Ended;
        }
        if (frame->kind == WsInbound::Kind::Close) {
            if (frame->close_code == close_code_policy)
                co_return CloseReason::Policy;
            if (frame->close_code == close_code_not_provisioned)
                co_return CloseReason::NotProvisioned;
            co_return CloseReason::Ended;
        }
        shared->on_inbound();
        if (frame->kind == WsInbound::Kind::Text)
            route_ws_message(router, context, outbox, frame->text, *mcp_requests, endpoint);
    }
}

}

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames below (the frame's own
// operator new and delete are asio's matching pair), depending on what it inlines into them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<CloseReason> run_connection(std::shared_ptr<WsConnection> connection, std::shared_ptr<LinkState> state,
    std::shared_ptr<WsLinkServices const> services, WsHandlerContext context, std::string endpoint,
    common::async::StopToken stop, std::uint64_t generation, WsLoopStatus& status)
{
    OutboxPair pair = make_outbox(services->outbox_limits);
    Outbox outbox = pair.outbox;
    if (!publish_outbox(*state, generation, outbox))
        co_return CloseReason::Stopped;
    report_open(status, *context.host);

    McpRequestTable mcp_requests;
    auto shared = std::make_shared<ConnectionShared>();
    shared->state = state;
    shared->generation = generation;
    shared->host = context.host;
    shared->status = &status;
    shared->last_inbound = std::chrono::steady_clock::now();
    // The observer holds the shared record weakly: the connection must not keep it alive.
    std::weak_ptr<ConnectionShared> observed = shared;
    connection->set_control_frame_observer([observed] {
        if (auto alive = observed.lock())
            alive->on_inbound();
    });

    auto executor = co_await asio::this_coro::executor;
    WsRouter router { .executor = services->executor, .handlers = services->handlers };
    auto writing = write_outbox(std::move(pair.receiver), connection, services->timings);
    auto stopping = wait_for_stop(stop);
    auto beating = beat(outbox, shared, services->timings);
    auto reading = read_frames(connection, shared, std::move(router), context, outbox, &mcp_requests, endpoint);
    // Whichever ends first ends the connection; the others are cancelled where they wait and awaited.
    // An aborted writer leaves the frames still queued unsent.
    auto ended
        = co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(writing), asio::deferred),
            asio::co_spawn(executor, std::move(stopping), asio::deferred),
            asio::co_spawn(executor, std::move(beating), asio::deferred),
            asio::co_spawn(executor, std::move(reading), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    CloseReason const reason = first_reason(ended);

    abort_active_mcp_requests(std::move(mcp_requests), services->handlers->close_protected_browser_session);
    std::optional<Outbox>(std::move(outbox)).reset();
    connection.reset();
    withdraw_outbox(*state, generation);
    co_return reason;
}

asio::awaitable<void> ws_socket_loop(std::shared_ptr<LinkState> state, std::shared_ptr<WsLinkServices const> services,
    WsHandlerContext context, std::string endpoint, std::string token, common::async::StopSource stop_signal,
    std::uint64_t generation)
{
    WsTimings const timings = services->timings;
    auto backoff = timings.backoff_initial;
    bool hold_backoff = false;
    WsLoopStatus status;
    EdgeHost const& host = *context.host;
    auto const stop = stop_signal.token();

    for (;;) {
        // One attempt.
        if (!state->is_current(generation))
            break;
        if (!status.unavailable)
            report_ws_status(status.last_status, host, WsStatus::Connecting);
        std::string attempt_endpoint = endpoint;
        std::string attempt_token = token;
        auto connected = co_await services->client->connect(
            std::move(attempt_endpoint), std::move(attempt_token), timings.connect_timeout);
        if (!connected) {
            if (connected.error().is_token_refused()) {
                ZARN_LOG_WARN(client_log(), "zarn ws: auth rejected (401/403) — the token is no longer accepted");
                if (!state->is_current(generation))
                    break;
                report_ws_status(status.last_status, host, WsStatus::Unauthorized);
                if (services->hooks.clear_pending_permissions)
                    services->hooks.clear_pending_permissions();
                if (services->hooks.stop_all_agents)
                    co_await services->hooks.stop_all_agents();
                break;
            }
            ZARN_LOG_WARN(client_log(), "zarn ws: connect failed: {}", connected.error().text);
            if (!state->is_current(generation))
                break;
            if (!status.unavailable)
                report_ws_status(status.last_status, host, WsStatus::Closed);
        } else {
            if (!state->is_current(generation))
                break;
            if (!hold_backoff)
                backoff = timings.backoff_initial;
            auto reason = co_await run_connection(
                std::move(*connected), state, services, context, endpoint, stop, generation, status);

            // After the connection.
            if (!state->is_current(generation))
                break;
            bool is_stopped = false;
            switch (reason) {
            case CloseReason::Ended:
                hold_backoff = false;
                backoff = timings.backoff_initial;
                status.unavailable = false;
                report_ws_status(status.last_status, host, WsStatus::Closed);
                break;
            case CloseReason::Stopped:
                status.unavailable = false;
                report_ws_status(status.last_status, host, WsStatus::Closed);
                is_stopped = true;
                break;
            case CloseReason::Policy:
                ZARN_LOG_WARN(client_log(),
                    "zarn ws: closed 1008 (policy) — reconnecting; only a refused handshake (401/403) settles it");
                hold_backoff = true;
                status.unavailable = false;
                report_ws_status(status.last_status, host, WsStatus::Closed);
                break;
            case CloseReason::NotProvisioned:
                ZARN_LOG_INFO(client_log(),
                    "zarn ws: closed 4404 (not provisioned) — feature off for this principal; retrying at the ceiling");
                hold_backoff = true;
                backoff = timings.backoff_ceiling;
                status.unavailable = true;
                report_ws_status(status.last_status, host, WsStatus::Unavailable);
                break;
            }
            if (is_stopped)
                break;
        }

        // Backoff wait.
        if (!state->is_current(generation))
            break;
        auto const wait = backoff;
        backoff = std::min(backoff * 2, timings.backoff_ceiling);
        auto waited = co_await common::async::with_stop(stop, common::async::sleep_for(wait));
        if (!waited)
            break;
    }
    OPENSSL_cleanse(token.data(), token.size());
}

#pragma GCC diagnostic pop

void ws_link_connect(std::shared_ptr<LinkState> const& state, std::shared_ptr<WsLinkServices const> const& services,
    WsHandlerContext context, std::string url, std::string token)
{
    common::async::StopSource stop;
    std::uint64_t const generation = link_install_loop(*state, stop, context.host);
    // The loop's socket, its writer and its reading share the loop's strand. A continuation strand:
    // each message's read completion, routing, handler, push and write start on one thread, and the
    // steps they queue on the strand meanwhile (the write's completion while the next read is being
    // started) follow on that thread instead of waking another worker for each of them. Nobody
    // joins the loop, so it goes without a join handle.
    boost::asio::co_spawn(common::async::detail::make_continuation_task_strand(services->executor),
        ws_socket_loop(
            state, services, std::move(context), std::move(url), std::move(token), std::move(stop), generation),
        [](std::exception_ptr) {});
}

void ws_link_disconnect(LinkState& state, WsLinkHooks const& hooks)
{
    std::shared_ptr<EdgeHost> host = link_take_down(state);
    if (hooks.clear_pending_permissions)
        hooks.clear_pending_permissions();
    if (host)
        host->ws_status(ws_status_text(WsStatus::Closed));
}

}
