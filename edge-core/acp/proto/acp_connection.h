// One JSON-RPC 2.0 conversation with one agent child over its standard streams: frames go to the
// child's standard input and come from its standard output, one compact JSON object per line.
//
// The connection owns a bounded queue of outgoing frames, the state it shares with its task and
// every waiting call (AcpConnectionShared), and one connection task. The task runs three branches
// as coroutines of one task, so no branch starves another: the writer (queued frames to the
// child, each within the write timeout), the reader (the child's lines: responses complete
// waiting calls, requests and notifications go to the creator's AcpClientHandler) and the
// shutdown watch. The first branch to finish ends the task.
//
//     auto handler = std::make_shared<MyHandler>();
//     auto connection = AcpConnection::open(runtime, std::move(child_stdin), std::move(child_stdout),
//         handler, AcpConnectionOptions { .write_timeout = 2s });
//     auto reply = co_await acp_call(*connection, "session/new", params);   // acp_call.h
//
// Limits (AcpConnectionLimits): 64 queued frames, 64 pending calls, 16 agent requests in
// progress, 4 MiB per frame in either direction, an 8 KiB read buffer. Senders never wait: a full
// queue fails at once and closes the connection.
//
// Close reasons (the first one wins; every pending and later call fails with it):
//   "the ACP agent process ended"              end of output, task ended, connection dropped
//   "ACP incoming frame size limit exceeded"   a line longer than 4 MiB
//   "ACP read failed: {}" / "ACP write failed: {}"   an I/O error, in the system's error words
//   "ACP write timeout"                        a frame not written within the write timeout
//   "ACP outgoing queue capacity exceeded"     a 65th frame queued
// Failures that leave the connection open: "ACP frame size limit exceeded" (the frame is dropped
// and only its sender fails), lines that are not frames of the system, late responses.
//
// Agent output is untrusted: nothing it sends is logged but the debug line for a non-JSON line
// (when the handler asks for it), and no exception leaves the connection task.
//
// Ownership and threads: open() spawns the task on the runtime and may be called from any thread.
// Dropping the connection closes it with "the ACP agent process ended" and aborts its task at once,
// without waiting for it. The Runtime must outlive the connection and its task. send_frame, close
// and the accessors may be called from any thread at once. Each agent request is answered by a task
// of its own (at most 16 at once per connection): handle_request runs on the blocking pool, an
// awaited_answer on the runtime; handle_notification runs on the connection task and must not block.
#pragma once

#include "common/async/channel.h"
#include "common/async/executor.h"
#include "common/async/join_handle.h"
#include "common/async/semaphore.h"
#include "common/async/stop_token.h"
#include "common/json/json_value.h"
#include "edge-core/acp/proto/acp_rpc.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zarn::common::async {
class Runtime;
}

namespace zarn::edge::acp {

inline constexpr std::string_view acp_process_ended = "the ACP agent process ended";

struct AcpConnectionLimits {
    std::size_t outgoing_queue_frames = 64;
    // Line feed not counted, in both directions.
    std::size_t max_frame_bytes = 4'194'304;
    std::size_t max_line_bytes = 4'194'304;
    std::size_t read_buffer_bytes = 8'192;
    std::size_t callback_capacity = 16;
    std::size_t pending_calls = 64;
};

struct AcpConnectionOptions {
    // Bounds writing one frame, line feed included, counted from when the writer took it. A time
    // so long that the deadline would overflow means no deadline.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(2);
    // After this many bytes of the child's output the connection sees the end of the stream.
    std::optional<std::uint64_t> read_byte_cap {};
    AcpConnectionLimits limits {};
};

// What a waiting call receives: the result, or the failure text.
using AcpReply = std::expected<common::json::Value, std::string>;

// Supplied by the connection's creator; shared by the connection task and the callback tasks.
class AcpClientHandler {
public:
    virtual ~AcpClientHandler() = default;
    // An agent request (params null when absent). Runs on the blocking pool unless awaited_answer
    // took it; may
    // block for a short step, never on a person or a peer. A handler that serves no requests answers
    // acp_rpc_error_new(AcpErrorKind::MethodNotFound).
    virtual std::expected<common::json::Value, AcpRpcError> handle_request(
        std::string const& method, common::json::Value params)
        = 0;
    // An agent notification. Runs on the connection task, which reads nothing meanwhile.
    virtual void handle_notification(std::string const& method, common::json::Value params) = 0;
    // Whether non-JSON lines are logged (at debug level).
    virtual bool log_ignored_lines() const = 0;

    // What the connection calls: the same two operations with the params as the agent wrote them,
    // text the reader has already accepted but not built (none when absent). The defaults build the
    // params and call the operations above; a handler that reads little of a large frame, or only
    // passes it on, overrides them and builds what it reads. A notification's text is lent from the
    // connection's read buffer for the call only; a request's text is its job's own copy.
    virtual std::expected<common::json::Value, AcpRpcError> handle_request_text(
        std::string const& method, common::json::ValueText params)
    {
        return handle_request(method, params.build());
    }
    virtual void handle_notification_text(std::string const& method, common::json::ValueText params)
    {
        handle_notification(method, params.build());
    }

    // A request whose answer waits on a person or a peer, which no pool thread may wait for: the
    // answer the connection awaits on the runtime instead of running handle_request_text on the
    // blocking pool (`params_text` as there; `blocking_executor` for short steps). None, the default,
    // for every other request.
    using AwaitedAnswer = boost::asio::awaitable<std::expected<common::json::Value, AcpRpcError>>;
    virtual std::optional<AwaitedAnswer> awaited_answer(
        std::string const& method, std::string const& params_text, common::async::Executor const& blocking_executor)
    {
        (void)method;
        (void)params_text;
        (void)blocking_executor;
        return std::nullopt;
    }
};

// The state shared by a connection, its task, its callback tasks and its waiting calls.
struct AcpConnectionShared {
    explicit AcpConnectionShared(AcpConnectionLimits limits)
        : limits(limits)
        , callbacks(limits.callback_capacity)
    {
    }

    AcpConnectionLimits const limits;
    // Guards close_reason, pending and closed; held for short non-blocking steps only, never
    // across I/O, and no other lock is taken while it is held.
    std::mutex mutex;
    std::optional<std::string> close_reason;
    std::unordered_map<std::uint64_t, common::async::OneShotSender<AcpReply>> pending;
    bool closed = false;
    // Requested by the first close; ends the connection task.
    common::async::StopSource shutdown;
    // The agent requests in progress.
    common::async::Semaphore callbacks;
};

// Closes the connection: the first reason wins, every pending call fails with it, the task ends.
void acp_fail_pending_calls(AcpConnectionShared& shared, std::string_view reason);

// Queues one frame (its text without the line feed) without waiting; fails with the texts above.
std::expected<void, std::string> enqueue_frame(
    common::async::ChannelSender<std::string>& sender, AcpConnectionShared& shared, std::string frame);

class AcpConnection {
public:
    static std::unique_ptr<AcpConnection> open(common::async::Runtime& runtime,
        boost::asio::posix::stream_descriptor child_stdin, boost::asio::posix::stream_descriptor child_stdout,
        std::shared_ptr<AcpClientHandler> handler, AcpConnectionOptions options);

    ~AcpConnection();
    AcpConnection(AcpConnection const&) = delete;
    AcpConnection& operator=(AcpConnection const&) = delete;

    std::expected<void, std::string> send_frame(std::string frame);
    // Closes the connection with `reason` (acp_fail_pending_calls).
    void close(std::string_view reason);
    // Aborts the connection task without waiting for it.
    void abort_task();

    // The next request id: 1 for the first request of a connection, used up by every attempt.
    std::uint64_t take_request_id() { return next_id_.fetch_add(1); }

    bool is_closed() const;
    std::optional<std::string> close_reason() const;
    std::shared_ptr<AcpConnectionShared> const& shared() const { return shared_; }
    // For the owner that wants to wait for the task's end (tests, orderly shutdown).
    common::async::JoinHandle<void>& task() { return task_; }

private:
    AcpConnection(common::async::ChannelSender<std::string> outgoing, std::shared_ptr<AcpConnectionShared> shared,
        common::async::JoinHandle<void> task);

    common::async::ChannelSender<std::string> outgoing_;
    std::shared_ptr<AcpConnectionShared> shared_;
    common::async::JoinHandle<void> task_;
    std::atomic<std::uint64_t> next_id_ { 1 };
};

}
