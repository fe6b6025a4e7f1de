#include "edge-core/acp/proto/acp_connection.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/async/timeout.h"
#include "common/error/system_error_text.h"
#include "common/logging/logging.h"
#include "edge-core/acp/proto/acp_line_buffer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <fcntl.h>
#include <utility>
#include <variant>

namespace zarn::edge::acp {

namespace asio = boost::asio;
using common::async::ChannelReceiver;
using common::async::ChannelSender;
using common::async::Executor;
using common::json::Value;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// The size asked for the pipe an agent writes to: 1 MiB, the most an unprivileged process may ask
// for by default (/proc/sys/fs/pipe-max-size).
constexpr int pipe_bytes = 1 << 20;

auto& proto_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::proto");
    return log;
}

// The system's words for an I/O error: the errno text for system errors, Asio's message otherwise.
std::string io_error_text(boost::system::error_code const& error)
{
    if (error.category() == boost::system::system_category())
        return common::system_error_text(error.value());
    return error.message();
}

// Closes the connection when the task ends however it ends: finished, failed or aborted.
struct CloseWhenTaskEnds {
    std::shared_ptr<AcpConnectionShared> shared;
    ~CloseWhenTaskEnds() { acp_fail_pending_calls(*shared, acp_process_ended); }
};

// What the branches of one connection task share; it lives in the task's frame, which outlives them.
struct TaskContext {
    std::shared_ptr<AcpConnectionShared> shared;
    std::shared_ptr<AcpClientHandler> handler;
    ChannelSender<std::string> own_sender;
    Executor executor;
    Executor blocking_executor;
};

asio::awaitable<std::expected<void, std::string>> write_line(Descriptor& child_stdin, std::string const& frame)
{
    static constexpr char line_feed = '\n';
    std::array<asio::const_buffer, 2> const buffers { asio::buffer(frame), asio::buffer(&line_feed, 1) };
    auto [error, written] = co_await asio::async_write(child_stdin, buffers, asio::as_tuple(asio::use_awaitable));
    (void)written;
    // A cancelled write (the write timeout, or the task ending) is no write failure: let the
    // cancellation travel up, so that with_timeout reports the timeout.
    if (error == asio::error::operation_aborted)
        throw boost::system::system_error(error);
    if (error)
        co_return std::unexpected("ACP write failed: " + io_error_text(error));
    co_return std::expected<void, std::string> {};
}

bool deadline_overflows(std::chrono::steady_clock::duration timeout)
{
    auto const now = std::chrono::steady_clock::now();
    return timeout > std::chrono::steady_clock::time_point::max() - now;
}

asio::awaitable<std::optional<std::string>> write_frames(Descriptor& child_stdin, ChannelReceiver<std::string>& queue,
    std::chrono::steady_clock::duration write_timeout, AcpConnectionShared& shared)
{
    for (;;) {
        auto next = co_await queue.receive();
        if (!next)
            co_return std::nullopt;
        std::string const frame = std::move(*next);
        std::expected<void, std::string> written;
        if (deadline_overflows(write_timeout)) {
            written = co_await write_line(child_stdin, frame);
        } else {
            auto writing = write_line(child_stdin, frame);
            auto bounded = co_await common::async::with_timeout(write_timeout, std::move(writing));
            if (!bounded)
                written = std::unexpected(std::string("ACP write timeout"));
            else
                written = std::move(*bounded);
        }
        if (!written) {
            acp_fail_pending_calls(shared, written.error());
            co_return written.error();
        }
    }
}

// The answer to one agent request. `params_text` is the request's own copy of its params (empty when
// absent): a job builds them, if the handler reads them, on the blocking pool rather than on the
// connection task.
asio::awaitable<std::expected<Value, AcpRpcError>> answer_callback(
    std::shared_ptr<AcpClientHandler> handler, Executor blocking_executor, std::string method, std::string params_text)
{
    if (auto awaited = handler->awaited_answer(method, params_text, blocking_executor))
        co_return co_await std::move(*awaited);
    auto job = [handler, method = std::move(method), params_text = std::move(params_text)]() {
        return handler->handle_request_text(method, ValueText::accepted(params_text));
    };
    auto outcome = co_await common::async::spawn_blocking(std::move(blocking_executor), std::move(job));
    if (!outcome)
        co_return std::unexpected(acp_rpc_error_with_reason(outcome.error().to_string()));
    co_return std::move(*outcome);
}

asio::awaitable<void> write_callback_responses(std::shared_ptr<AcpConnectionShared> shared,
    std::shared_ptr<AcpClientHandler> handler, Executor blocking_executor, ChannelSender<std::string> sender, Value id,
    std::string method, std::string params_text, common::async::Semaphore::Permit permit)
{
    // A local, so that it goes before the parameters when the frame is destroyed unfinished (a
    // runtime shutting down): GCC destroys a coroutine's parameter copies in their order, and
    // `shared`, perhaps the last owner of the semaphore, comes first.
    auto held = std::move(permit);
    std::expected<Value, AcpRpcError> outcome;
    // Agent input is untrusted and no exception leaves the connection's tasks: a failing answer is
    // reported to the agent like a failing job of the pool.
    try {
        auto answering = answer_callback(
            std::move(handler), std::move(blocking_executor), std::move(method), std::move(params_text));
        outcome = co_await std::move(answering);
    } catch (std::exception const& failure) {
        outcome = std::unexpected(acp_rpc_error_with_reason(common::TaskError::panicked(failure.what()).to_string()));
    } catch (...) {
        outcome = std::unexpected(acp_rpc_error_with_reason(common::TaskError::panicked({}).to_string()));
    }
    std::string frame;
    if (outcome)
        frame = acp_success_response_frame(id, *outcome);
    else
        frame = acp_error_response_frame(id, outcome.error());
    if (frame.size() > shared->limits.max_frame_bytes)
        frame = acp_error_response_frame(
            id, acp_rpc_error_with_reason("ACP callback response frame size limit exceeded"));
    auto queued = enqueue_frame(sender, *shared, std::move(frame));
    if (!queued)
        acp_fail_pending_calls(*shared, queued.error());
    held.release();
}

// `line` is lent from the read buffer for this call only: a request's params are copied out for
// its job, and everything else is built (or not) before the call returns.
void handle_line(TaskContext& context, std::string_view line)
{
    auto incoming = acp_classify_line(line);
    if (std::holds_alternative<AcpNotJson>(incoming)) {
        if (proto_log().is_enabled(common::logging::LogLevel::Debug) && context.handler->log_ignored_lines())
            proto_log().write(common::logging::LogLevel::Debug, acp_ignored_line_log_text(line));
        return;
    }
    if (auto* notification = std::get_if<AcpIncomingNotification>(&incoming)) {
        try {
            context.handler->handle_notification_text(notification->method, notification->params);
        } catch (...) {
            // A failing notification handler loses that notification only.
        }
        return;
    }
    if (auto* request = std::get_if<AcpIncomingRequest>(&incoming)) {
        auto permit = context.shared->callbacks.try_acquire();
        if (!permit) {
            auto frame
                = acp_error_response_frame(request->id, acp_rpc_error_with_reason("ACP callback capacity exceeded"));
            auto queued = enqueue_frame(context.own_sender, *context.shared, std::move(frame));
            if (!queued)
                acp_fail_pending_calls(*context.shared, queued.error());
            return;
        }
        auto responding = write_callback_responses(context.shared, context.handler, context.blocking_executor,
            context.own_sender, std::move(request->id), std::move(request->method), std::string(request->params.text()),
            std::move(*permit));
        common::async::spawn(context.executor, std::move(responding)).detach();
        return;
    }
    if (auto* response = std::get_if<AcpIncomingResponse>(&incoming)) {
        std::optional<common::async::OneShotSender<AcpReply>> slot;
        {
            std::lock_guard lock(context.shared->mutex);
            auto entry = context.shared->pending.find(response->id);
            if (entry != context.shared->pending.end()) {
                slot.emplace(std::move(entry->second));
                context.shared->pending.erase(entry);
            }
        }
        // A response that no call waits for is dropped unbuilt.
        if (slot)
            slot->send(acp_response_reply(*response));
    }
}

asio::awaitable<std::optional<std::string>> read_frames(
    Descriptor& child_stdout, std::optional<std::uint64_t> byte_cap, TaskContext& context)
{
    auto const& limits = context.shared->limits;
    AcpLineBuffer lines(limits.max_line_bytes, limits.read_buffer_bytes);
    std::uint64_t remaining = byte_cap.value_or(0);
    // Reads in a row that found bytes waiting, before the reader lets others have their turn.
    constexpr int max_ready_reads = 64;
    int ready_reads = 0;
    auto const executor = co_await asio::this_coro::executor;
    // A pipe holds 64 KiB by default, so a 4 MiB frame costs the agent and this reader one wake-up
    // each for every 64 KiB. A larger pipe lets the agent write ahead while the reader works
    // through what is there, in reads of the same size. Best effort: a descriptor that is not a
    // pipe, or a user past the system's allowance for pipes, keeps the size it has.
    ::fcntl(child_stdout.native_handle(), F_SETPIPE_SZ, pipe_bytes);
    boost::system::error_code non_blocking_error;
    child_stdout.non_blocking(true, non_blocking_error);
    // A descriptor left blocking is only ever read through the reactor: a direct read of it would
    // hold the worker thread until the agent writes.
    bool const reads_directly = !non_blocking_error;
    auto fail = [&](std::string reason) {
        acp_fail_pending_calls(*context.shared, reason);
        return std::optional<std::string>(std::move(reason));
    };
    for (;;) {
        auto room = lines.read_space();
        std::size_t want = room.size();
        if (byte_cap)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining));
        boost::system::error_code error;
        std::size_t count = 0;
        if (want != 0) {
            // Bytes that are already there are taken without a round through the reactor; when the
            // pipe is empty, the read waits like any other. After a run of direct reads the reader
            // queues itself behind what else is ready (the writer, the shutdown watch, other
            // tasks); the task's strand hands the queued step back to this thread rather than
            // waking another worker, so a long frame is read on one thread instead of moving on at
            // each turn (with its line, which another core would fetch again).
            if (reads_directly) {
                if (ready_reads == max_ready_reads) {
                    co_await asio::post(executor, asio::use_awaitable);
                    ready_reads = 0;
                }
                count = child_stdout.read_some(asio::buffer(room.data(), want), error);
                ++ready_reads;
            } else {
                error = asio::error::would_block;
            }
            if (error == asio::error::would_block || error == asio::error::try_again) {
                ready_reads = 0;
                auto [read_error, read_count] = co_await child_stdout.async_read_some(
                    asio::buffer(room.data(), want), asio::as_tuple(asio::use_awaitable));
                error = read_error;
                count = read_count;
            }
        }
        if (byte_cap)
            remaining -= count;
        lines.commit(count);
        while (auto line = lines.next_line())
            handle_line(context, *line);
        if (lines.is_too_long())
            co_return fail("ACP incoming frame size limit exceeded");
        bool const at_end = want == 0 || error == asio::error::eof;
        if (at_end) {
            if (!lines.unfinished().empty())
                handle_line(context, lines.unfinished());
            co_return std::nullopt;
        }
        if (error == asio::error::operation_aborted)
            co_return std::nullopt;
        if (error)
            co_return fail("ACP read failed: " + io_error_text(error));
    }
}

asio::awaitable<std::optional<std::string>> watch_shutdown(common::async::StopToken shutdown)
{
    co_await shutdown.wait();
    co_return std::nullopt;
}

asio::awaitable<void> read_agent_frames(Descriptor child_stdin, Descriptor child_stdout, AcpConnectionOptions options,
    ChannelReceiver<std::string> queue, TaskContext context)
{
    CloseWhenTaskEnds closing { context.shared };
    auto executor = co_await asio::this_coro::executor;
    auto shutdown = watch_shutdown(context.shared->shutdown.token());
    auto writer = write_frames(child_stdin, queue, options.write_timeout, *context.shared);
    auto reader = read_frames(child_stdout, options.read_byte_cap, context);
    // The first branch to finish ends the task; the group cancels the others and waits for them.
    auto [order, shutdown_error, shutdown_reason, writer_error, writer_reason, reader_error, reader_reason]
        = co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(shutdown), asio::deferred),
            asio::co_spawn(executor, std::move(writer), asio::deferred),
            asio::co_spawn(executor, std::move(reader), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
    (void)order;
    (void)shutdown_error;
    (void)shutdown_reason;
    (void)writer_error;
    (void)reader_error;
    (void)reader_reason;
    if (writer_reason)
        acp_fail_pending_calls(*context.shared, *writer_reason);
}

}

void acp_fail_pending_calls(AcpConnectionShared& shared, std::string_view reason)
{
    std::unordered_map<std::uint64_t, common::async::OneShotSender<AcpReply>> failed;
    {
        std::lock_guard lock(shared.mutex);
        if (shared.closed)
            return;
        shared.closed = true;
        shared.close_reason = std::string(reason);
        failed.swap(shared.pending);
        for (auto& [id, slot] : failed)
            slot.send(std::unexpected(std::string(reason)));
    }
    shared.shutdown.request_stop();
}

std::expected<void, std::string> enqueue_frame(
    ChannelSender<std::string>& sender, AcpConnectionShared& shared, std::string frame)
{
    if (frame.size() > shared.limits.max_frame_bytes)
        return std::unexpected(std::string("ACP frame size limit exceeded"));
    {
        std::lock_guard lock(shared.mutex);
        if (shared.close_reason)
            return std::unexpected(*shared.close_reason);
    }
    auto queued = sender.try_send(std::move(frame));
    if (queued)
        return {};
    std::string reason = queued.error().reason == common::async::TrySendError::Full
        ? std::string("ACP outgoing queue capacity exceeded")
        : std::string(acp_process_ended);
    acp_fail_pending_calls(shared, reason);
    return std::unexpected(std::move(reason));
}

std::unique_ptr<AcpConnection> AcpConnection::open(common::async::Runtime& runtime, Descriptor child_stdin,
    Descriptor child_stdout, std::shared_ptr<AcpClientHandler> handler, AcpConnectionOptions options)
{
    auto shared = std::make_shared<AcpConnectionShared>(options.limits);
    auto channel = common::async::make_bounded_channel<std::string>(options.limits.outgoing_queue_frames);
    TaskContext context { shared, std::move(handler), channel.sender, runtime.executor(), runtime.blocking_executor() };
    auto work = read_agent_frames(
        std::move(child_stdin), std::move(child_stdout), options, std::move(channel.receiver), std::move(context));
    // A continuation strand: the reader's turns and the steps its reads make ready stay on the
    // thread that runs it instead of waking another worker for each.
    auto task = common::async::spawn_continuation(runtime.executor(), std::move(work));
    return std::unique_ptr<AcpConnection>(
        new AcpConnection(std::move(channel.sender), std::move(shared), std::move(task)));
}

AcpConnection::AcpConnection(ChannelSender<std::string> outgoing, std::shared_ptr<AcpConnectionShared> shared,
    common::async::JoinHandle<void> task)
    : outgoing_(std::move(outgoing))
    , shared_(std::move(shared))
    , task_(std::move(task))
{
}

AcpConnection::~AcpConnection()
{
    acp_fail_pending_calls(*shared_, acp_process_ended);
    task_.abort();
}

std::expected<void, std::string> AcpConnection::send_frame(std::string frame)
{
    return enqueue_frame(outgoing_, *shared_, std::move(frame));
}

void AcpConnection::close(std::string_view reason)
{
    acp_fail_pending_calls(*shared_, reason);
}

void AcpConnection::abort_task()
{
    task_.abort();
}

bool AcpConnection::is_closed() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

std::optional<std::string> AcpConnection::close_reason() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->close_reason;
}

}
