// Connections kept open between requests, so that many small requests to one host pay for one
// TCP and TLS handshake instead of one each.
//
// The pool holds idle transfer lanes: a libcurl easy handle with the multi handle that drives it,
// whose connection cache keeps the lane's connections open. A request that names the pool takes
// the most recently idle lane (or makes one), and gives it back when it ended with a complete
// answer; a lane whose transfer failed or was cancelled is closed instead. At most `max_idle`
// lanes wait; more are closed. libcurl's shared connection cache (CURLSHOPT_SHARE with
// CURL_LOCK_DATA_CONNECT) is not used because libcurl does not support sharing connections between
// threads, and requests run on several threads of the blocking pool.
//
// A lane remembers what earlier requests taught its handles (pinned addresses in its name cache,
// connections made through connect-to entries or under a CA bundle), so every request that names
// one pool must carry the same resolve pins, connect-to entries, trust and proxy. One pool per
// client configuration.
//
// Threads: any; take and give are serialised by the pool's lock. Lanes exist only once libcurl is
// loaded, and it stays loaded, so the pool may outlive the HttpClient it serves.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zarn::common::http {

struct IdleLane;

class HttpConnectionPool {
public:
    explicit HttpConnectionPool(std::size_t max_idle = 8);
    HttpConnectionPool(HttpConnectionPool const&) = delete;
    HttpConnectionPool& operator=(HttpConnectionPool const&) = delete;
    ~HttpConnectionPool();

    std::size_t idle_count() const;

    // For the transfer engine: the most recently given lane, or null when none waits.
    std::unique_ptr<IdleLane> take();
    void give(std::unique_ptr<IdleLane> lane);

private:
    std::size_t const max_idle_;
    mutable std::mutex mutex_; // guards idle_
    std::vector<std::unique_ptr<IdleLane>> idle_;
};

}
