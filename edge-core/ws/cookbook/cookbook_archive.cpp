#include "edge-core/ws/cookbook/cookbook_archive.h"

#include "common/async/spawn_blocking.h"
#include "common/crypto/sha256.h"
#include "common/files/atomic_write.h"
#include "common/process/child_async.h"
#include "edge-core/ws/cookbook/kit_scripts.h"

#include <boost/asio/this_coro.hpp>

#include <span>
#include <utility>

namespace zarn::edge::cookbook {

namespace http = common::http;
namespace process = common::process;

namespace {

bool is_success_status(int status)
{
    return status >= 200 && status <= 299;
}

}

process::SpawnOptions python_command(CookbookLimits const& limits, std::vector<std::string> arguments)
{
    return process::SpawnOptions {
        .program = limits.python_program,
        .arguments = std::move(arguments),
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Null,
        .stderr_mode = process::Stdio::Null,
    };
}

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames below (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<std::optional<std::string>> fetch_kit_archive(std::shared_ptr<CookbookServices const> services,
    std::string archive_url, std::string expected_sha256, std::filesystem::path execution)
{
    auto body = std::make_shared<std::string>();
    http::HttpRequest request;
    request.method = "GET";
    request.url = std::move(archive_url);
    request.timeouts.total_timeout = services->limits.download_timeout;
    request.redirects.max_redirects = 0;
    request.trust = services->trust;
    request.connect_to = services->connect_to;
    request.max_body_bytes = services->limits.archive_max_bytes;
    // An answer outside 200-299 (a redirect among them) is refused before its body is read.
    request.body_sink.on_head = [](http::HttpResponse const& head) { return is_success_status(head.status); };
    request.body_sink.on_chunk = [body](std::span<std::byte const> chunk, http::HttpProgress const&) {
        body->append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        return true;
    };
    auto response = co_await services->http_client->perform_async(services->transfer_executor, std::move(request));
    if (!response) {
        if (response.error().status && !is_success_status(*response.error().status))
            co_return "archive_unavailable";
        if (response.error().kind == http::HttpErrorKind::BodyTooLarge)
            co_return "archive_too_large";
        co_return "download_failed";
    }
    if (!is_success_status(response->status))
        co_return "archive_unavailable";
    // Hashing 20 MiB and the write are blocking work; the archive reaches the disk only once it
    // matched.
    auto store = [body = std::move(body), expected_sha256,
                     target = execution / "archive.zip"]() mutable -> std::optional<std::string> {
        if (common::crypto::sha256_hex(*body) != expected_sha256)
            return "checksum_mismatch";
        auto written = common::files::write_file_atomically(target, *body);
        // The buffer goes as soon as the archive is on disk.
        body.reset();
        if (!written)
            return std::string(code_storage_unavailable);
        return std::nullopt;
    };
    auto stored = co_await common::async::spawn_blocking(services->blocking_executor, std::move(store));
    if (!stored)
        co_return std::string(code_storage_unavailable);
    if (*stored)
        co_return std::move(**stored);
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> run_kit_extractor(
    std::shared_ptr<CookbookServices const> services, std::filesystem::path execution, std::string expected_folder)
{
    // Spawned from a blocking-pool thread: the death signal is tied to the spawning thread, and
    // those threads live as long as the program.
    auto start = [options = python_command(services->limits,
                      { "-I", "-c", generated::archive_extractor_script, execution.string(), expected_folder })] {
        return process::spawn(options);
    };
    auto spawned = co_await common::async::spawn_blocking(services->blocking_executor, std::move(start));
    if (!spawned || !*spawned)
        co_return "python_unavailable";
    auto child = std::make_shared<process::Child>(std::move(**spawned));

    auto executor = co_await boost::asio::this_coro::executor;
    auto waited = co_await process::async_wait_for(*child, executor, services->limits.extraction_deadline);
    if (!waited || !*waited) {
        // Dropping the child kills its group and reaps it, which blocks briefly.
        bool const has_timed_out = waited.has_value();
        auto drop = [child = std::move(child)]() mutable { child.reset(); };
        co_await common::async::spawn_blocking(services->blocking_executor, std::move(drop));
        co_return has_timed_out ? "extraction_timeout" : "python_unavailable";
    }
    process::ExitStatus const status = **waited;
    auto drop = [child = std::move(child)]() mutable { child.reset(); };
    co_await common::async::spawn_blocking(services->blocking_executor, std::move(drop));
    if (status.success())
        co_return std::nullopt;
    if (status.code() == 78)
        co_return "python_version_required";
    co_return "unsafe_archive";
}

#pragma GCC diagnostic pop
}
