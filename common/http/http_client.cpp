#include "common/http/http_client.h"

#include "common/http/curl_handles.h"
#include "common/http/http_transfer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace zarn::common::http {

namespace asio = boost::asio;

// One reference on libcurl's process-wide initialisation, which libcurl counts.
struct HttpClient::CurlLibrary {
    CurlLibrary() = default;
    CurlLibrary(CurlLibrary const&) = delete;
    CurlLibrary& operator=(CurlLibrary const&) = delete;
    ~CurlLibrary() { curl_global_cleanup(); }
};

namespace {

// The oldest libcurl with the protocol-list options (CURLOPT_PROTOCOLS_STR).
constexpr unsigned int oldest_libcurl = 0x075500;

// Starts one transfer on the blocking executor for an asynchronous operation, and completes
// the operation on the awaiting side's executor.
struct InitiateTransfer {
    template <typename Handler>
    void operator()(Handler&& handler, asio::any_io_executor blocking_executor, HttpRequest request,
        std::shared_ptr<void const> library) const
    {
        auto control = std::make_shared<TransferControl>();
        // The cancellation handler runs on whichever thread emits the signal and only touches
        // the thread-safe control, so it works even while every blocking thread is busy.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([control](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none)
                    control->cancel();
            });
        }
        asio::any_io_executor caller
            = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(blocking_executor,
            [handler = std::forward<Handler>(handler), caller = std::move(caller), control = std::move(control),
                request = std::move(request), library = std::move(library)]() mutable {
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

HttpClient::HttpClient(std::shared_ptr<CurlLibrary const> library)
    : library_(std::move(library))
{
}

HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create()
{
    curl_version_info_data const* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < oldest_libcurl)
        return std::unexpected(
            fmt::format("http client: libcurl {} is older than 7.85", info != nullptr ? info->version : "(unknown)"));
    if ((info->features & CURL_VERSION_SSL) == 0)
        return std::unexpected("http client: libcurl was built without TLS");
    if (CURLcode const rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return std::unexpected(fmt::format("http client: libcurl initialisation failed: {}", curl_easy_strerror(rc)));
    return HttpClient(std::make_shared<CurlLibrary const>());
}

HttpResult HttpClient::perform(HttpRequest const& request) const
{
    TransferControl control;
    return run_transfer(request, control);
}

asio::awaitable<HttpResult> HttpClient::perform_async(
    asio::any_io_executor blocking_executor, HttpRequest request) const
{
    std::shared_ptr<void const> library = library_;
    co_return co_await asio::async_initiate<asio::use_awaitable_t<> const&, void(HttpResult)>(
        InitiateTransfer {}, asio::use_awaitable, std::move(blocking_executor), std::move(request), std::move(library));
}

}
