/*
 * Runs a JSON-RPC client over a child's standard streams. A request registers a one-shot sender
 * under its id in McpClientShared, queues its line and suspends; the writer coroutine sends the
 * line, and the reader coroutine matches the answer by id and completes the one-shot. The stop
 * watcher, writer and reader run side by side in run_service_loop, and the end of one ends all
 * three; pending requests are then failed before the transport is closed. One mutex ties the
 * closed flag to the pending map, so a request is either refused or visible to the close.
 */
#include "edge-core/mcp/mcp_client.h"

#include "common/async/channel.h"
#include "common/async/one_shot.h"
#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/system_error_text.h"
#include "common/process/child_async.h"
#include "edge-core/mcp/mcp_rpc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#ifndef ZARN_EDGE_VERSION
// Used when the build defines no version; mcp_initialize sends the value to the server as
// clientInfo.version.
#define ZARN_EDGE_VERSION "0.0.0"
#endif

namespace zarn::edge::mcp {

namespace asio = boost::asio;
using common::json::Value;
using Descriptor = asio::posix::stream_descriptor;
using Reply = std::expected<Value, std::string>;

// What the loop task, its peers and its service handle share.
struct McpClientShared {
    explicit McpClientShared(common::async::ChannelSender<std::string> outgoing)
        : outgoing(std::move(outgoing))
    {
    }

    // Guards pending and is_closed; held for short steps only, never across a wait.
    std::mutex mutex;
    // Keyed by request id. An entry leaves through whichever comes first: its answer, the end of
    // its caller's wait, or the close of the client.
    std::unordered_map<std::uint64_t, common::async::OneShotSender<Reply>> pending;
    // Goes from false to true once and never back; from then on nothing is added to pending.
    bool is_closed = false;
    // The first request gets id 1, the next 2. Ids are not reused, so a late answer cannot reach a
    // newer request.
    std::atomic<std::uint64_t> next_id { 1 };
    // Unbounded: a sender never waits, and the writer drains it in order.
    common::async::ChannelSender<std::string> outgoing;
    // Requested when the loop should end.
    common::async::StopSource stop;
};

namespace {

// Ends the client: every waiting request fails, later ones fail at once, the loop is told to end.
void close_client(McpClientShared& shared)
{
    // Filled by a swap under the lock and emptied after it, because a request woken by send takes
    // the same mutex in its PendingGuard.
    std::unordered_map<std::uint64_t, common::async::OneShotSender<Reply>> failed;
    {
        std::lock_guard lock(shared.mutex);
        // A second call finds the flag set and returns, so each waiting request is failed once.
        if (shared.is_closed)
            return;
        shared.is_closed = true;
        failed.swap(shared.pending);
    }
    for (auto& [id, slot] : failed)
        slot.send(std::unexpected(std::string(mcp_transport_closed)));
    shared.stop.request_stop();
}

// Gives false when the client is closed or the channel refuses the line. The lock is dropped
// before the send, so true means queued, not written: a close may come between the two.
bool queue_line(McpClientShared& shared, std::string line)
{
    {
        std::lock_guard lock(shared.mutex);
        if (shared.is_closed)
            return false;
    }
    return shared.outgoing.send(std::move(line)).has_value();
}

// Forgets a request whose caller stopped waiting, so that a late answer finds nobody.
struct PendingGuard {
    std::shared_ptr<McpClientShared> shared;
    std::uint64_t id;
    // Runs on each way out of McpPeer::request after registration, including destruction of the
    // suspended coroutine. After a normal answer the entry is already gone and erase does nothing.
    // The mutex must not be held by the same thread here.
    ~PendingGuard()
    {
        std::lock_guard lock(shared->mutex);
        shared->pending.erase(id);
    }
};

// Hands an answer to the request waiting for it; an answer nobody waits for is dropped.
void answer_pending(McpClientShared& shared, Value const& id, Reply reply)
{
    // An id that does not convert to one of our request ids cannot match an entry, so the answer
    // is dropped.
    auto own = own_request_id(id);
    if (!own)
        return;
    // The sender is moved out under the lock and used after it, for the same reason as in
    // close_client. Erasing the entry in the same step means a duplicate answer finds nothing.
    std::optional<common::async::OneShotSender<Reply>> slot;
    {
        std::lock_guard lock(shared.mutex);
        if (auto entry = shared.pending.find(*own); entry != shared.pending.end()) {
            slot.emplace(std::move(entry->second));
            shared.pending.erase(entry);
        }
    }
    if (slot)
        slot->send(std::move(reply));
}

// Acts on one line without its line feed. It only queues replies and never waits, so a server that
// is slow to read its input does not hold up reading. Sets is_stream_ended when even the reply to
// an invalid line cannot be queued.
void handle_line(McpClientShared& shared, std::string_view line, bool& is_stream_ended)
{
    auto incoming = decode_server_line(line);
    if (auto* response = std::get_if<McpIncomingResponse>(&incoming)) {
        answer_pending(shared, response->id, std::move(response->result));
        return;
    }
    if (auto* failure = std::get_if<McpIncomingError>(&incoming)) {
        // A server error becomes the error text of the waiting request: code -32602 with message
        // "bad params" gives "MCP error -32602: bad params".
        answer_pending(
            shared, failure->id, std::unexpected(fmt::format("MCP error {}: {}", failure->code, failure->message)));
        return;
    }
    if (auto* request = std::get_if<McpIncomingRequest>(&incoming)) {
        if (request->method == "ping")
            queue_line(shared, mcp_result_line(request->id, Value::object()));
        else
            queue_line(shared, mcp_error_line(request->id, -32601, "Method not found"));
        return;
    }
    if (std::holds_alternative<McpLineInvalid>(incoming)) {
        if (!queue_line(shared, std::string(mcp_invalid_request_line)))
            is_stream_ended = true;
    }
    // Notifications, skipped and ignored lines: nothing to do.
}

asio::awaitable<void> read_lines(Descriptor& output, McpClientShared& shared, std::size_t max_line_bytes)
{
    std::vector<char> buffer(64 * 1024);
    // Keeps the unfinished line between reads. If a read gives "ab\ncd", "ab" is handled and "cd"
    // stays here until a later read brings its line feed.
    std::string line;
    bool is_stream_ended = false;
    while (!is_stream_ended) {
        auto [error, count]
            = co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Bytes that came together with an error are still split and handled; the error is looked
        // at only after this loop.
        std::string_view bytes(buffer.data(), count);
        while (!bytes.empty() && !is_stream_ended) {
            auto const end = bytes.find('\n');
            auto const piece = bytes.substr(0, end);
            // Checked before the append, so line never grows past the limit. The line feed is not
            // counted: with a limit of 10, a line of exactly 10 bytes passes, while 6 kept bytes
            // and a piece of 5 end the stream.
            if (line.size() + piece.size() > max_line_bytes)
                co_return; // like a read error: the stream ends
            line.append(piece);
            if (end == std::string_view::npos)
                break;
            handle_line(shared, line, is_stream_ended);
            line.clear();
            bytes.remove_prefix(end + 1);
        }
        if (error) {
            // A last line without a line feed still counts.
            if (error == asio::error::eof && !line.empty() && !is_stream_ended)
                handle_line(shared, line, is_stream_ended);
            co_return;
        }
    }
}

// Being the only writer to the child's input, it keeps frames whole and in queue order. The line
// feed is added here, so a queued line must not contain one itself.
asio::awaitable<void> write_lines(Descriptor& input, common::async::ChannelReceiver<std::string>& queue)
{
    for (;;) {
        auto next = co_await queue.receive();
        if (!next)
            co_return;
        // The frame lives in this coroutine until async_write has sent all of it; the buffer
        // passed to asio only refers to these bytes.
        std::string frame = std::move(*next);
        frame.push_back('\n');
        auto [error, written]
            = co_await asio::async_write(input, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (error)
            co_return; // the child stopped reading: the loop ends and closes
    }
}

asio::awaitable<void> watch_stop(common::async::StopToken stop)
{
    co_await stop.wait();
}

// Closes the child's standard input, gives it the grace period, then kills its group; reaps it
// either way. Whether the child was seen gone.
asio::awaitable<bool> close_transport(std::optional<Descriptor>& input, common::process::Child& child,
    common::async::Executor blocking, std::chrono::milliseconds grace)
{
    // Closing the pipe is how the child learns that it should exit, so it has to come before the
    // grace period starts.
    if (input) {
        boost::system::error_code ignored;
        input->close(ignored);
        input.reset();
    }
    auto executor = co_await asio::this_coro::executor;
    auto exited = co_await common::process::async_wait_for(child, executor, grace);
    // The leader has exited (or time is up): kill what is left of its group (a launcher's
    // grandchild) and reap the leader, off the worker threads.
    auto reap = [&child] { return child.kill_and_reap(); };
    // Runs whatever the wait gave, which is why its result is unused. The lambda refers to child,
    // so child must outlive this step; the caller keeps it in its own frame.
    auto reaped = co_await common::async::spawn_blocking(std::move(blocking), std::move(reap));
    (void)exited;
    // Two layers: the blocking task itself finished, and kill_and_reap inside it succeeded. Either
    // failing means the child's end is not confirmed.
    co_return reaped.has_value() && reaped->has_value();
}

// Owns the child, both descriptors and the queue's receiving end as parameters, so they live until
// the transport is closed. The shared pointers keep the state alive even when the peers and the
// service handle are gone.
asio::awaitable<void> run_service_loop(common::process::Child child, Descriptor input, Descriptor output,
    std::shared_ptr<McpClientShared> shared, common::async::ChannelReceiver<std::string> queue,
    std::shared_ptr<std::atomic<bool>> closed_cleanly, common::async::Executor blocking, McpTimings timings)
{
    auto executor = co_await asio::this_coro::executor;
    std::optional<Descriptor> writer_end(std::move(input));
    {
        // These coroutines hold references to writer_end, queue and output. The group completes
        // only after all three have ended, so closing the descriptors below cannot pull them away
        // from a running read or write.
        auto stop = watch_stop(shared->stop.token());
        auto writer = write_lines(*writer_end, queue);
        auto reader = read_lines(output, *shared, timings.max_line_bytes);
        // The first branch to end ends the loop; the group cancels the others and waits for them.
        auto [order, stop_error, writer_error, reader_error]
            = co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, std::move(stop), asio::deferred),
                asio::co_spawn(executor, std::move(writer), asio::deferred),
                asio::co_spawn(executor, std::move(reader), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
        (void)order;
        (void)stop_error;
        (void)writer_error;
        (void)reader_error;
    }
    // Comes before the transport is closed, so that waiting callers get their error at once
    // instead of after the grace period.
    close_client(*shared);
    boost::system::error_code ignored;
    output.close(ignored);
    bool const is_clean = co_await close_transport(writer_end, child, std::move(blocking), timings.close_grace);
    // Stored before this task ends, so whoever joins the loop and then reads the flag sees the
    // final value.
    if (is_clean)
        closed_cleanly->store(true);
}

}

McpPeer::McpPeer(std::shared_ptr<McpClientShared> shared)
    : shared_(std::move(shared))
{
}

asio::awaitable<Reply> McpPeer::request(std::string method, Value params) const
{
    // A copy in the coroutine's frame: after the first suspension nothing here depends on the peer
    // object. The body starts only when awaited, so the peer must live until then.
    auto shared = shared_;
    std::uint64_t const id = shared->next_id.fetch_add(1);
    auto channel = common::async::make_one_shot<Reply>();
    {
        // The closed check and the registration share one lock. Otherwise a close between them
        // would miss the new entry and its caller would wait for an answer that cannot come.
        std::lock_guard lock(shared->mutex);
        if (shared->is_closed)
            co_return std::unexpected(std::string(mcp_transport_closed_on_send));
        // Registered before the line is sent, since a quick answer may be read on another thread
        // and would be dropped if no entry existed yet.
        shared->pending.emplace(id, std::move(channel.sender));
    }
    // Declared after the locked block has ended, because its destructor takes the mutex again.
    PendingGuard forget { shared, id };
    if (!shared->outgoing.send(mcp_request_line(id, method, params)))
        co_return std::unexpected(std::string(mcp_transport_closed_on_send));
    auto received = co_await channel.receiver.receive();
    // Nothing was received because the sender was destroyed without an answer; this is reported
    // like a closed transport.
    if (!received)
        co_return std::unexpected(std::string(mcp_transport_closed));
    co_return std::move(*received);
}

// Success means only that the line was queued; a notification has no id and so gets no answer.
std::expected<void, std::string> McpPeer::notify(std::string_view method, Value const& params) const
{
    if (!queue_line(*shared_, mcp_notification_line(method, params)))
        return std::unexpected(std::string(mcp_transport_closed_on_send));
    return {};
}

// A snapshot: the client may close right after the lock is released, so callers must still handle
// a failing request.
bool McpPeer::is_closed() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->is_closed;
}

McpClientService::McpClientService(McpPeer peer, common::async::StopSource cancel, common::async::JoinHandle<void> loop)
    : peer_(std::move(peer))
    , cancel_(std::move(cancel))
    , loop_(std::move(loop))
{
}

// The exchange empties the source's optionals. A plain move would leave them engaged, and the
// destructor of the moved-from handle could then stop the loop that the new handle owns. The peer
// is copied, so the source's peer stays usable.
McpClientService::McpClientService(McpClientService&& other) noexcept
    : peer_(other.peer_)
    , cancel_(std::exchange(other.cancel_, std::nullopt))
    , loop_(std::exchange(other.loop_, std::nullopt))
{
}

McpClientService::~McpClientService()
{
    cancel();
}

void McpClientService::cancel()
{
    if (cancel_)
        cancel_->request_stop();
}

// The exchange leaves loop_ empty, so the task can be joined by one owner only.
std::optional<common::async::JoinHandle<void>> McpClientService::take_loop()
{
    return std::exchange(loop_, std::nullopt);
}

std::expected<McpClientService, std::string> start_mcp_client(common::async::Runtime& runtime,
    common::process::Child child, std::shared_ptr<std::atomic<bool>> closed_cleanly, McpTimings const& timings)
{
    // Both pipes must be taken before the child is moved into the loop coroutine. The loop is not
    // started if either is unavailable.
    auto input = common::process::take_stdin_stream(child, runtime.executor());
    if (!input)
        return std::unexpected(input.error());
    auto output = common::process::take_stdout_stream(child, runtime.executor());
    if (!output)
        return std::unexpected(output.error());
    auto channel = common::async::make_channel<std::string>();
    auto shared = std::make_shared<McpClientShared>(std::move(channel.sender));
    auto stop = shared->stop;
    // Creates the coroutine without running it; it starts with the spawn below. The shared state
    // is passed as a copy because the peer receives this pointer afterwards.
    auto loop = run_service_loop(std::move(child), std::move(*input), std::move(*output), shared,
        std::move(channel.receiver), std::move(closed_cleanly), runtime.blocking_executor(), timings);
    auto task = common::async::spawn(runtime.executor(), std::move(loop));
    return McpClientService(McpPeer(std::move(shared)), std::move(stop), std::move(task));
}

// Compares whole strings, not order: a server that answers "2024-11-05" to our newer offer is
// accepted, while an unlisted date is refused even if it lies between two listed ones.
bool is_accepted_protocol_version(std::string_view version)
{
    constexpr std::array<std::string_view, 4> accepted { "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25" };
    return std::ranges::find(accepted, version) != accepted.end();
}

asio::awaitable<Reply> mcp_initialize(McpPeer peer)
{
    Value params = Value::object();
    params["protocolVersion"] = std::string(mcp_protocol_version);
    params["capabilities"] = Value::object();
    params["clientInfo"] = Value::object();
    params["clientInfo"]["name"] = std::string(mcp_client_name);
    params["clientInfo"]["version"] = ZARN_EDGE_VERSION;
    auto requesting = peer.request("initialize", std::move(params));
    auto result = co_await std::move(requesting);
    if (!result)
        co_return result;
    // A missing version and one that is not a string both count as an unexpected response; get_ref
    // below relies on this check.
    auto version = result->find("protocolVersion");
    if (version == result->end() || !version->is_string())
        co_return std::unexpected(std::string(mcp_unexpected_response));
    if (!is_accepted_protocol_version(version->get_ref<std::string const&>()))
        co_return std::unexpected(fmt::format("unsupported protocol version '{}'", version->get<std::string>()));
    // Sent only after the version was accepted, so a refused server never receives it. If it
    // cannot be queued, the whole exchange fails although the server had answered.
    auto notified = peer.notify("notifications/initialized", Value());
    if (!notified)
        co_return std::unexpected(std::move(notified).error());
    co_return result;
}

}
