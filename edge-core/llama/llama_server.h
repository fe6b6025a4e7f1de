// One running llama-server child: started on a free loopback port with a fresh API key, and
// waited for until its "/health" answers. The process is stopped (its group killed and reaped)
// when the last reference to its LlamaServer goes, on that holder's thread.
//
// Launch errors: "model not found: {path}", the locating texts (llama_discovery.h),
// "reserve loopback port: {cause}", "read reserved port: {cause}", "spawn {exe}: {cause}",
// "llama-server exited before becoming healthy (exit code: N | signal: …)",
// "llama-server did not become healthy within {N}s", and "llama-server launch abandoned: the
// program is ending" when the caller's abandon flag was raised during the health wait. A failed
// launch leaves no process behind.
//
// The API key is 48 lower-case hex digits from 24 random bytes. It lives in memory and in the
// child's environment (LLAMA_API_KEY) only: never in its arguments, never in a log line.
//
// Blocking: launch_llama_server belongs on the blocking pool (spawn ties the child to the calling
// thread's life, which the pool's threads outlive). A LlamaServer is immutable after launch; any
// number of threads may use one at once.
#pragma once

#include "common/process/child.h"
#include "edge-core/llama/server_opts.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::common::http {
class HttpClient;
}

namespace zarn::edge {

struct LlamaTimings {
    // The whole health wait after spawn.
    std::chrono::milliseconds health_deadline { 180'000 };
    // Between two health checks.
    std::chrono::milliseconds health_poll_interval { 250 };
    // One health request, from connect to body.
    std::chrono::milliseconds health_request_limit { 5'000 };
    // Every request to a server: connection set-up, and the longest silence while reading.
    std::chrono::milliseconds connect_timeout { 2'000 };
    std::chrono::milliseconds read_timeout { 120'000 };
    // The most of an error answer's body that is read and quoted: the error reply must stay far
    // below the cloud link's frame limit.
    std::size_t error_body_limit_bytes = 65'536;
};

// What a launch needs besides the model and options; tests replace the locator and shrink times.
struct LlamaLaunchSettings {
    std::shared_ptr<common::http::HttpClient const> http_client;
    LlamaTimings timings {};
    std::function<std::expected<std::filesystem::path, std::string>()> locate;
};

class LlamaServer {
public:
    LlamaServer(common::process::Child child, std::string api_key, std::string model_path, ServerOpts options,
        std::uint16_t port);
    LlamaServer(LlamaServer const&) = delete;
    LlamaServer& operator=(LlamaServer const&) = delete;

    std::string const& api_key() const { return api_key_; }
    std::string const& model_path() const { return model_path_; }
    ServerOpts const& options() const { return options_; }
    std::uint16_t port() const { return port_; }
    int pid() const { return child_.pid(); }
    // "http://127.0.0.1:{port}".
    std::string base_url() const;
    // The exit status once the process has ended by itself; none while it runs (a failed query
    // counts as running).
    std::optional<common::process::ExitStatus> exit_status() const;

    // Kills the process group and reaps it; what the destructor does, for callers that want the
    // status. Exclusive access.
    std::expected<common::process::ExitStatus, std::string> stop() { return child_.kill_and_reap(); }

private:
    common::process::Child child_;
    std::string api_key_;
    std::string model_path_;
    ServerOpts options_;
    std::uint16_t port_;
};

// The server's arguments, after the program name, for these options.
std::vector<std::string> llama_server_arguments(
    std::string const& model_path, std::uint16_t port, ServerOpts const& options);

// "exit code: N" (hexadecimal with "0x" when the code's top bit is set), or the signal's text.
std::string llama_exit_text(common::process::ExitStatus const& status);

// Starts a server and waits until it is healthy. `abandon`, when given and raised, ends the
// health wait early (the child is killed and reaped).
std::expected<std::unique_ptr<LlamaServer>, std::string> launch_llama_server(std::string const& model_path,
    ServerOpts const& options, LlamaLaunchSettings const& settings, std::atomic<bool> const* abandon = nullptr);

}
