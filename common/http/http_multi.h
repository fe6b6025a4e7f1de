// Transfers driven by the runtime instead of a thread each: one libcurl multi handle whose sockets
// and timer Asio watches (curl_multi_socket_action with socket and timer callbacks), so that a
// transfer waiting on a slow peer holds no thread, and connections stay open in the multi handle's
// connection cache for the requests that follow.
//
// A request gets what HttpClient gives it (http_client.h, http_request.h): the same checks,
// redirect rules, peer check, time-outs counted from the call, and error texts. Besides:
// - The multi handle's connection and name caches serve every request sent through it, so all of
//   them must carry the same resolve pins, connect-to entries, trust and proxy; it belongs to one
//   HttpConnectionPool (HttpConnectionPool::multi), whose rule this is. The request's own
//   connection_pool is not read.
// - A request with a stall rule is refused ("invalid request: the stall rule needs a transfer that
//   waits on its own"); such transfers go through HttpClient::perform_async.
// - The request's callbacks (redirect check, peer check, body sink, multipart readers) run on the
//   runtime's threads inside the multi handle's work, so they must not block: a body read from a
//   file goes through HttpClient::perform_async on the transfer pool.
//
// Threads: perform() may be awaited from any coroutine; every libcurl call happens on one strand
// of the executor the multi was made with. A request starts on the awaiting thread when the strand
// is free, and the awaiting side resumes on the thread that saw its answer arrive when that thread
// serves its executor: a request and its answer cross no threads that need not. Cancelling the
// await (its cancellation slot) takes the transfer's handle out of the multi handle at once,
// whatever the transfer is waiting for: nothing more is sent for it, its connection is closed, and
// the await ends with HttpErrorKind::Cancelled. Destroying the HttpMulti ends the transfers still
// running the same way. The executor's context must outlive the HttpMulti.
#pragma once

#include "common/http/http_client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace zarn::common::http {

class HttpMulti {
public:
    // `max_idle`: the most connections, and transfer handles, kept for later requests.
    HttpMulti(boost::asio::any_io_executor executor, std::size_t max_idle);
    ~HttpMulti();
    HttpMulti(HttpMulti const&) = delete;
    HttpMulti& operator=(HttpMulti const&) = delete;

    // Sends the request and resumes the awaiting coroutine on its own executor with the answer.
    boost::asio::awaitable<HttpResult> perform(HttpRequest request);

    // Transfers whose handle is in the multi handle now, and handles kept idle for the next ones.
    std::size_t running_count() const;
    std::size_t idle_handle_count() const;

private:
    struct Driver;
    std::shared_ptr<Driver> driver_;
};

}
