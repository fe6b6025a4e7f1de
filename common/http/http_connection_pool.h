// Connections kept open between requests, so that many small requests to one host pay for one
// TCP and TLS handshake instead of one each.
//
// Transfers driven by the runtime (HttpMulti, http_multi.h) keep the pool's connections in one
// libcurl multi handle, made by the first call to multi(): its connection cache holds them, and
// its idle transfer handles are reused.
//
// Transfers that run on a thread of their own (HttpClient) use idle transfer lanes instead: a
// libcurl easy handle with the multi handle that drives it, whose connection cache keeps the
// lane's connections open. Such a request takes the most recently idle lane (or makes one), and
// gives it back when it ended with a complete answer; a lane whose transfer failed or was
// cancelled is closed instead. At most `max_idle` lanes wait; more are closed. libcurl's shared
// connection cache (CURLSHOPT_SHARE with CURL_LOCK_DATA_CONNECT) is not used because libcurl does
// not support sharing connections between threads, and these requests run on several threads.
//
// A lane, like the multi handle, remembers what earlier requests taught its handles (pinned
// addresses in its name cache, connections made through connect-to entries or under a CA bundle),
// so every request that names one pool must carry the same resolve pins, connect-to entries,
// trust and proxy. One pool per client configuration.
//
// Threads: any; take, give and multi are serialised by the pool's lock. Lanes exist only once
// libcurl is loaded, and it stays loaded, so the pool may outlive the HttpClient it serves.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zarn::common::http {

struct IdleLane;
class HttpMulti;

class HttpConnectionPool {
public:
    explicit HttpConnectionPool(std::size_t max_idle = 8);
    HttpConnectionPool(HttpConnectionPool const&) = delete;
    HttpConnectionPool& operator=(HttpConnectionPool const&) = delete;
    ~HttpConnectionPool();

    // Idle lanes, and the idle transfer handles of the pool's multi handle.
    std::size_t idle_count() const;

    // The multi handle for this pool's transfers driven by the runtime, on `executor` (the
    // runtime's): made by the first call, the same one for every later call.
    std::shared_ptr<HttpMulti> multi(boost::asio::any_io_executor const& executor);

    // For the transfer engine: the most recently given lane, or null when none waits.
    std::unique_ptr<IdleLane> take();
    void give(std::unique_ptr<IdleLane> lane);

private:
    std::size_t const max_idle_;
    mutable std::mutex mutex_; // guards idle_ and multi_
    std::vector<std::unique_ptr<IdleLane>> idle_;
    std::shared_ptr<HttpMulti> multi_;
};

}
