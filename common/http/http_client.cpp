#include "common/http/http_client.h"

#include "common/http/http_transfer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace zarn::common::http {

namespace asio = boost::asio;

namespace {

// Starts one transfer on the transfer executor for an asynchronous operation, and completes
// the operation on the awaiting side's executor.
struct InitiateTransfer {
    template <typename Handler>
    void operator()(Handler&& handler, asio::any_io_executor transfer_executor, HttpRequest request) const
    {
        // A transfer that waits for a free thread spends that wait out of its own time-out.
        auto control = std::make_shared<TransferControl>(std::chrono::steady_clock::now());
        // The cancellation handler runs on whichever thread emits the signal and only touches
        // the thread-safe control, so it works even while every transfer thread is busy.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([control](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none)
                    control->cancel();
            });
        }
        asio::any_io_executor caller
            = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(transfer_executor,
            [handler = std::forward<Handler>(handler), caller = std::move(caller), control = std::move(control),
                request = std::move(request)]() mutable {
                HttpResult result = run_transfer(request, *control);
                asio::any_io_executor target = caller;
                asio::post(target,
                    [handler = std::move(handler), result = std::move(result), caller = std::move(caller)]() mutable {
                        // Cleared on the awaiting side, where the signal is emitted, before completing.
                        asio::get_associated_cancellation_slot(handler).clear();
                        std::move(handler)(std::move(result));
                    });
            });
    }
};

}

HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create()
{
    return HttpClient();
}

HttpResult HttpClient::perform(HttpRequest const& request) const
{
    TransferControl control;
    return run_transfer(request, control);
}

asio::awaitable<HttpResult> HttpClient::perform_async(
    asio::any_io_executor transfer_executor, HttpRequest request) const
{
    co_return co_await asio::async_initiate<asio::use_awaitable_t<> const&, void(HttpResult)>(
        InitiateTransfer {}, asio::use_awaitable, std::move(transfer_executor), std::move(request));
}

}
