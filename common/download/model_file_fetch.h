// Fetching one model file: the bytes stream from the server into a partial file beside the
// destination and through SHA-256 in the same pass, and the file takes its final name only when the
// digest matches the catalogue's. A fetch always starts from the first byte; a partial file left
// by an interrupted run is truncated and written again.
//
// Files while a fetch runs: "<destination>.part", then "<destination>" and its ".verified" marker.
// The marker is written only for bytes known to be on disk: every byte hashed was handed to the
// file by a complete write, the file is flushed to the device and its size checked before it is
// renamed, and the folder is flushed after the rename, so that a crash cannot leave a marker
// beside older or missing content.
//
// Blocking (network and disk): call from the runtime's transfer pool. The caller must make sure that no
// other fetch writes the same destination at the same time (ModelFileLocks).
#pragma once

#include "common/download/file_verification.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::http {
class HttpClient;
}

namespace zarn::common::download {

// One downloadable file.
struct ModelFileSpec {
    // The file's name inside its model's folder.
    std::string name {};
    // Where it is downloaded from. For the files of an archive row, the archive's address: such
    // files are never fetched one by one.
    std::string url {};
    // The expected SHA-256, 64 lower-case hexadecimal digits; empty when none is configured, and
    // then the file never counts as installed.
    std::string sha256 {};
    // The exact size in bytes.
    std::uint64_t size = 0;
};

struct ModelDownloadLimits {
    // Name resolution and TCP connection, for each connection.
    std::chrono::milliseconds connect_timeout { 10'000 };
    // The longest time without a byte from the server, once connected (each read, not the body).
    std::chrono::milliseconds read_timeout { 30'000 };
    // Redirects followed; one more fails the fetch.
    std::uint32_t max_redirects = 5;
    // Received bytes are gathered into one buffer of this size and written, hashed and reported a
    // block at a time.
    std::size_t block_bytes = 1'048'576;
    // A file list reports progress again only once this many more bytes have been counted.
    std::uint64_t progress_step_bytes = 8'388'608;
};

// What every fetch of one downloader shares.
struct ModelFetchSettings {
    // A mirror: when set, every download address keeps its path and query but is fetched from
    // this origin (and optional path prefix) instead, such as "http://127.0.0.1:8080/mirror".
    // None: the catalogue's own addresses.
    std::optional<std::string> base_url {};
    ModelDownloadLimits limits {};
};

// The address `url` is fetched from under `base_url` (see ModelFetchSettings::base_url).
std::string download_url(std::string_view url, std::optional<std::string> const& base_url);

// `destination` followed by ".part".
std::filesystem::path partial_download_path(std::filesystem::path const& destination);

// Called after each block is written, with the bytes of this file written so far.
using FetchBlockCallback = std::function<void(std::uint64_t file_bytes)>;

// Fetches `file.url` into `destination` as described above. Errors: "download HTTP {status}",
// "download transport: {client error}", "create {partial}: {cause}", "read body: {client error}",
// "write {partial}: {cause}", "checksum mismatch for {destination}: expected {digest}, got {digest}",
// "publish {destination}: {cause}". After a failure no partial file is left, except when the
// final rename fails.
std::expected<void, std::string> fetch_model_file(common::http::HttpClient const& client,
    ModelFetchSettings const& settings, ModelFileSpec const& file, std::filesystem::path const& destination,
    FetchBlockCallback const& on_block);

}
