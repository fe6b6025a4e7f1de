/*
 * Ties a request to the one-shot slot that its outcome will fill. Sending stores the slot's sender
 * under the request id in the connection's shared `pending` map, and the AcpPendingCall keeps the
 * receiver to wait on. The entry leaves the map through a response, the closing of the connection
 * or forget(), whichever takes the mutex first.
 */
#include "edge-core/acp/proto/acp_call.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace zarn::edge::acp {

AcpPendingCall::AcpPendingCall(std::string method, std::shared_ptr<AcpConnectionShared> shared, std::uint64_t id,
    common::async::OneShotReceiver<AcpReply> reply)
    : method_(std::move(method))
    , shared_(std::move(shared))
    , id_(id)
    , reply_(std::move(reply))
{
}

AcpPendingCall& AcpPendingCall::operator=(AcpPendingCall&& other) noexcept
{
    if (this != &other) {
        // The old entry must go before `shared_` and `id_` are overwritten, as nothing else here
        // remembers its id.
        forget();
        method_ = std::move(other.method_);
        shared_ = std::move(other.shared_);
        id_ = other.id_;
        reply_ = std::move(other.reply_);
    }
    return *this;
}

AcpPendingCall::~AcpPendingCall()
{
    forget();
}

void AcpPendingCall::forget()
{
    // Null after a move or an earlier forget(), so only the current holder removes the entry.
    if (!shared_)
        return;
    // Declared outside the lock, so that the sender is destroyed after the mutex is released.
    std::optional<common::async::OneShotSender<AcpReply>> removed;
    {
        std::lock_guard lock(shared_->mutex);
        auto entry = shared_->pending.find(id_);
        if (entry != shared_->pending.end()) {
            removed.emplace(std::move(entry->second));
            shared_->pending.erase(entry);
        }
    }
    shared_.reset();
}

std::expected<AcpPendingCall, std::string> acp_send_request(
    AcpConnection& connection, std::string_view method, common::json::Value params)
{
    auto const id = connection.take_request_id();
    auto slot = common::async::make_one_shot<AcpReply>();
    auto const& shared = connection.shared();
    {
        // The closed check and the insertion share one lock with acp_fail_pending_calls. A call
        // either sees the connection closed or is in the map when that function fails the waiting
        // calls; between two locks it could be missed and wait on.
        std::lock_guard lock(shared->mutex);
        if (shared->closed)
            return std::unexpected(shared->close_reason.value_or(std::string(acp_process_ended)));
        if (shared->pending.size() >= shared->limits.pending_calls)
            return std::unexpected(std::string("ACP request capacity exceeded"));
        shared->pending.insert_or_assign(id, std::move(slot.sender));
    }
    // The entry is in the map before the frame is queued, so even an immediate response finds it.
    // If queuing fails, the destructor of `call` takes the entry out again.
    AcpPendingCall call(std::string(method), shared, id, std::move(slot.receiver));
    auto queued = connection.send_frame(acp_request_frame(id, method, params));
    if (!queued)
        return std::unexpected(std::move(queued).error());
    return call;
}

boost::asio::awaitable<AcpReply> acp_await_response(AcpPendingCall call)
{
    // `call` lives in this coroutine's frame, so destroying the frame during the wait also forgets
    // the id.
    auto received = co_await call.reply_.receive();
    call.forget();
    if (!received)
        co_return std::unexpected(std::string(acp_process_ended));
    co_return std::move(*received);
}

boost::asio::awaitable<AcpReply> acp_call(AcpConnection& connection, std::string method, common::json::Value params)
{
    auto call = acp_send_request(connection, method, std::move(params));
    if (!call)
        co_return std::unexpected(std::move(call).error());
    auto waiting = acp_await_response(std::move(*call));
    co_return co_await std::move(waiting);
}

std::string acp_decode_failure_text(std::string_view method, std::string_view message)
{
    return fmt::format("decode {} response: {}", method, message);
}

}
