// The process's HTTP client (libcurl with OpenSSL underneath).
//
// Ownership: start-up creates one HttpClient and passes it down; tests create their own.
// Creating it does not touch libcurl: the first request loads and initialises libcurl for the
// rest of the process (common/http/curl_library.h), so a program start pays nothing for it. A
// libcurl that cannot be loaded, is older than 7.85, lacks TLS or cannot be initialised fails
// each request with an HttpErrorKind::Other error ("load libcurl: …", "http client: …").
//
// Threads: perform() and perform_async() may be called from any number of threads at once.
// Each request gets its own libcurl handles; nothing is shared between requests, so one
// request's pinned addresses (HttpRequest::resolve) can never steer another's connections.
// The exception is chosen by the caller: requests that name one HttpConnectionPool take turns
// on its idle handles and their open connections (http_connection_pool.h says what they must
// then have in common).
// perform() blocks the calling thread for the whole transfer, which may take minutes, so it
// belongs on the runtime's transfer pool (Runtime::transfer_executor), never on the blocking pool
// (short jobs only), the UI thread or an io_context thread; perform_async() does that hop for you.
//
// What every request gets (see http_request.h for the knobs): http and https only, certificate
// verification always on, no proxy unless the request names one, no cookies kept, no content
// encoding negotiated, redirects followed by the client itself under its own rules.
#pragma once

#include "common/http/http_error.h"
#include "common/http/http_request.h"
#include "common/http/http_response.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace zarn::common::http {

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClient {
public:
    // Touches nothing and so does not fail; what could fail (loading libcurl) happens at the
    // first request and fails that request instead.
    static std::expected<HttpClient, std::string> create();

    HttpClient(HttpClient&&) noexcept = default;
    HttpClient& operator=(HttpClient&&) noexcept = default;
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;
    ~HttpClient();

    // Sends the request and waits for the answer on the calling thread. A status of 400 or more
    // is an answer, not an error. The request must stay alive until this returns.
    HttpResult perform(HttpRequest const& request) const;

    // Runs perform() on `transfer_executor` (the runtime's transfer pool) and resumes the
    // awaiting coroutine on its own executor. The total time-out counts from this call, so time
    // spent waiting for a free transfer thread is part of it. Cancelling the await (the
    // coroutine's cancellation slot, e.g. a timer in a parallel group) aborts the transfer at
    // once, queued or running, and yields HttpErrorKind::Cancelled. The awaiting coroutine's
    // executor must stay alive until the await completes.
    boost::asio::awaitable<HttpResult> perform_async(
        boost::asio::any_io_executor transfer_executor, HttpRequest request) const;

private:
    HttpClient() = default;
};

}
