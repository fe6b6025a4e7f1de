// One request's transfer, run to its end on the calling thread: validation, each redirect hop,
// time-outs and cancellation. HttpClient is the public face; this is its engine.
#pragma once

#include "common/http/http_error.h"
#include "common/http/http_request.h"
#include "common/http/http_response.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>

namespace zarn::common::http {

// Lets another thread cancel a running transfer. cancel() may be called from any thread, any
// number of times, before, during or after the transfer; a transfer that sees it ends with
// HttpErrorKind::Cancelled as soon as its wait is interrupted, not at the next time-out.
class TransferControl {
public:
    TransferControl() = default;
    // A transfer that waited for a thread counts its total time-out from `requested_at`, when
    // its caller asked for it, not from when it started.
    explicit TransferControl(std::chrono::steady_clock::time_point requested_at)
        : requested_at_(requested_at)
    {
    }

    void cancel();
    bool is_cancelled() const { return is_cancelled_.load(std::memory_order_acquire); }
    std::optional<std::chrono::steady_clock::time_point> requested_at() const { return requested_at_; }

    // The transfer registers the libcurl multi handle it waits on, so that cancel() can wake it.
    void attach(void* multi);
    void detach();

private:
    std::optional<std::chrono::steady_clock::time_point> requested_at_;
    std::atomic<bool> is_cancelled_ { false };
    std::mutex mutex_; // guards multi_ against its release while cancel() wakes it
    void* multi_ = nullptr;
};

// Performs `request` on the calling thread, blocking until it has an answer or fails. Loads
// libcurl first if nothing has yet (curl_library.h); a load failure is an HttpErrorKind::Other
// error with load_curl's text.
std::expected<HttpResponse, HttpError> run_transfer(HttpRequest const& request, TransferControl& control);

}
