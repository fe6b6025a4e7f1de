// The preparation of an admitted kit: its archive fetched from the cloud into memory, matched
// against the SHA-256 the request names, stored as `archive.zip`, and unpacked by the embedded
// extractor script under the user's Python within a deadline.
//
// Each step ends with nothing or one outcome code, which the caller records in a "failed" receipt:
// "download_failed", "archive_unavailable", "archive_too_large", "checksum_mismatch",
// "storage_unavailable" (fetch); "python_unavailable", "extraction_timeout",
// "python_version_required", "unsafe_archive" (extraction). The archive never reaches the disk
// before its checksum matched.
//
// Threads: the coroutines run on any executor of the runtime; file writes and process starts go
// to the blocking pool, the transfer to the transfer pool, and the waits for the network and
// the extractor are asynchronous.
#pragma once

#include "common/async/executor.h"
#include "common/http/http_client.h"
#include "common/http/http_request.h"
#include "common/process/spawn.h"
#include "common/time/clock.h"
#include "edge-core/ws/cookbook/cookbook_store.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::edge::cookbook {

// What the kit installer needs of the program. Shared, read-only, by every request task.
struct CookbookServices {
    common::async::Executor blocking_executor;
    common::async::Executor transfer_executor;
    std::shared_ptr<common::http::HttpClient const> http_client;
    std::shared_ptr<common::Clock const> clock;
    // The authorities an https archive address is checked against: the link's own roots in the
    // program, a test CA in tests.
    common::http::TlsTrust trust;
    // Test builds only: loopback stand-ins for the cloud's host, as the link has them.
    std::vector<common::http::HttpConnectTo> connect_to;
    CookbookLimits limits;
};

// The user's Python with the given arguments, its standard streams on /dev/null.
common::process::SpawnOptions python_command(CookbookLimits const& limits, std::vector<std::string> arguments);

// GET `archive_url` (no redirects, the download's total time limit, the body bounded), check the
// SHA-256 and write `<execution>/archive.zip`.
boost::asio::awaitable<std::optional<std::string>> fetch_kit_archive(std::shared_ptr<CookbookServices const> services,
    std::string archive_url, std::string expected_sha256, std::filesystem::path execution);

// Runs the extractor on `<execution>/archive.zip` into `<execution>/package`; the extractor is
// killed when the deadline passes (and with the program, should it end first).
boost::asio::awaitable<std::optional<std::string>> run_kit_extractor(
    std::shared_ptr<CookbookServices const> services, std::filesystem::path execution, std::string expected_folder);

}
