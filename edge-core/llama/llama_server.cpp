/*
 * Launches a llama-server child on a loopback port and waits until it answers health checks. A
 * launch checks the model file, locates the executable, picks a port and makes a key, then spawns
 * the child and immediately gives it to a LlamaServer. From then on that object owns the process,
 * so each way of leaving the health wait with an error also ends the child. The wait polls over
 * HTTP and between requests watches for an abandoned launch, an early exit and the deadline.
 */
#include "edge-core/llama/llama_server.h"

#include "common/crypto/hex.h"
#include "common/crypto/random.h"
#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/http/http_client.h"
#include "common/http/http_request.h"
#include "common/http/http_response.h"
#include "common/process/owned_fd.h"
#include "common/process/spawn.h"
#include "common/try.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace zarn::edge {

namespace {

constexpr std::size_t API_KEY_BYTES = 24;

// Binds 127.0.0.1:0, reads the port the system chose and closes the socket again; the server
// binds it itself a moment later (a short race with other programs, accepted).
std::expected<std::uint16_t, std::string> reserve_loopback_port()
{
    // Close-on-exec keeps a child spawned meanwhile by another thread from inheriting the socket
    // and holding the port.
    common::process::OwnedFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.is_valid())
        return std::unexpected(fmt::format("reserve loopback port: {}", common::system_error_text(errno)));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system to choose a free port; getsockname below reveals which one.
    address.sin_port = 0;
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
        || ::listen(socket_fd.get(), 1) != 0)
        return std::unexpected(fmt::format("reserve loopback port: {}", common::system_error_text(errno)));
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return std::unexpected(fmt::format("read reserved port: {}", common::system_error_text(errno)));
    // The port is stored in network byte order. Without the conversion, port 40000 (0x9C40) would
    // read as 16540 (0x409C) on a little-endian machine.
    return ntohs(bound.sin_port);
}

std::expected<std::string, std::string> make_api_key()
{
    std::array<std::byte, API_KEY_BYTES> bytes {};
    TRY(common::crypto::fill_random(bytes));
    auto key = common::crypto::to_hex(bytes);
    // Clears the raw bytes once the hex text exists; the text itself is the key from here on.
    bytes.fill(std::byte { 0 });
    return key;
}

// A transport failure, a timeout and a status of 400 or more all mean "not yet", so a 503 sent
// while the model loads simply leads to another poll.
bool is_healthy(common::http::HttpClient const& client, std::string const& url, LlamaTimings const& timings)
{
    common::http::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.version = common::http::HttpVersion::Http1_1;
    request.timeouts.connect_timeout = timings.connect_timeout;
    // Bounds the whole request, so a server that accepts the connection but never answers cannot
    // stall the polling loop.
    request.timeouts.total_timeout = timings.health_request_limit;
    auto const response = client.perform(request);
    return response && response->status < 400;
}

std::expected<void, std::string> wait_until_healthy(
    LlamaServer const& server, LlamaLaunchSettings const& settings, std::atomic<bool> const* abandon)
{
    auto const& timings = settings.timings;
    auto const url = server.base_url() + "/health";
    auto const deadline = std::chrono::steady_clock::now() + timings.health_deadline;
    for (;;) {
        if (abandon != nullptr && abandon->load())
            return std::unexpected(std::string("llama-server launch abandoned: the program is ending"));
        // Checked before each request so that a crashed child is reported with its exit status at
        // once, not as a timeout after the full deadline.
        if (auto const status = server.exit_status())
            return std::unexpected(
                fmt::format("llama-server exited before becoming healthy ({})", llama_exit_text(*status)));
        if (is_healthy(*settings.http_client, url, timings))
            return {};
        // Tested only after a failed request, so at least one request is made however short the
        // deadline. The wait can therefore overrun: with the defaults, a poll starting just before
        // 180 s may use its 5 s limit and end near 185 s.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(fmt::format("llama-server did not become healthy within {}s",
                std::chrono::duration_cast<std::chrono::seconds>(timings.health_deadline).count()));
        std::this_thread::sleep_for(timings.health_poll_interval);
    }
}

}

LlamaServer::LlamaServer(
    common::process::Child child, std::string api_key, std::string model_path, ServerOpts options, std::uint16_t port)
    : child_(std::move(child))
    , api_key_(std::move(api_key))
    , model_path_(std::move(model_path))
    , options_(std::move(options))
    , port_(port)
{
}

std::string LlamaServer::base_url() const
{
    return fmt::format("http://127.0.0.1:{}", port_);
}

std::optional<common::process::ExitStatus> LlamaServer::exit_status() const
{
    // try_wait wraps an optional status in a result: the outer test handles a failed query, and
    // the inner value is empty while the child runs.
    auto status = child_.try_wait();
    if (!status)
        return std::nullopt;
    return *status;
}

std::vector<std::string> llama_server_arguments(
    std::string const& model_path, std::uint16_t port, ServerOpts const& options)
{
    // Any cache type other than "f16" forces flash attention on and ignores options.flash_attn,
    // because llama.cpp requires it for a quantised V cache.
    bool const is_f16 = options.kv_cache_type == "f16";
    std::vector<std::string> arguments {
        "--model",
        model_path,
        "--host",
        "127.0.0.1",
        "--port",
        std::to_string(port),
        "--ctx-size",
        std::to_string(options.ctx_size),
        "--flash-attn",
        is_f16 ? options.flash_attn : std::string("on"),
        "--jinja",
        "--context-shift",
        "-lv",
        "1",
    };
    // Both halves of the cache get the same type: "q8_0" appends "--cache-type-k q8_0
    // --cache-type-v q8_0". For "f16", the server's own default, nothing is added.
    if (!is_f16) {
        for (auto const* flag : { "--cache-type-k", "--cache-type-v" }) {
            arguments.emplace_back(flag);
            arguments.push_back(options.kv_cache_type);
        }
    }
    return arguments;
}

std::string llama_exit_text(common::process::ExitStatus const& status)
{
    if (auto const code = status.code())
        return fmt::format("exit code: {}", *code);
    return status.text();
}

std::expected<std::unique_ptr<LlamaServer>, std::string> launch_llama_server(std::string const& model_path,
    ServerOpts const& options, LlamaLaunchSettings const& settings, std::atomic<bool> const* abandon)
{
    struct stat model_status { };
    // Tested first, so a missing model fails before a port is reserved or a process started.
    if (::stat(model_path.c_str(), &model_status) != 0)
        return std::unexpected(fmt::format("model not found: {}", model_path));
    auto const executable = TRY(settings.locate());
    // Reserved only after locating has succeeded, which keeps the time between releasing the port
    // and the child binding it short.
    auto const port = TRY(reserve_loopback_port());
    auto api_key = TRY(make_api_key());

    common::process::SpawnOptions spawn_options;
    spawn_options.program = executable.string();
    spawn_options.arguments = llama_server_arguments(model_path, port, options);
    // The key goes through the environment because command-line arguments can be read by other
    // users' process listings.
    spawn_options.environment_additions = { { "LLAMA_API_KEY", api_key } };
    spawn_options.stdin_mode = common::process::Stdio::Null;
    // Standard output is discarded, so no pipe has to be drained; the server's diagnostics still
    // appear on this program's standard error.
    spawn_options.stdout_mode = common::process::Stdio::Null;
    spawn_options.stderr_mode = common::process::Stdio::Inherit;
    auto child = common::process::spawn(spawn_options);
    spawn_options.environment_additions.clear();
    if (!child)
        return std::unexpected(child.error().message());

    // Ownership passes to the LlamaServer before the wait begins, and the port must be the one
    // given in the arguments, since base_url() builds the health address from it.
    auto server = std::make_unique<LlamaServer>(std::move(*child), std::move(api_key), model_path, options, port);
    // A failed wait destroys the server, which kills and reaps the child.
    TRY(wait_until_healthy(*server, settings, abandon));
    return server;
}

}
