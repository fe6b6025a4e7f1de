// Installs speech models from their public download sites into the models folder: a list of files
// fetched one by one (common/download/model_file_fetch.h), or a model published as one bzip2-compressed tar archive
// that is fetched, checked and unpacked with the system's `tar`. Transcription models always get
// the shared voice-activity file too. Files that already verify are not fetched again, so repeating
// a finished download is cheap. Progress goes to a sink as DownloadProgress values.
//
// Ownership: start-up creates one ModelDownloader (shared, since a download outlives the command
// that started it) and passes it to the download commands. It holds the HTTP client, the settings,
// the catalogue and the table of per-file locks, so two downloads never write the same file at once:
// the second waits and then finds the file verified.
//
// Threads: every member blocks for the whole download (network, disk, tar); call them on the
// runtime's transfer pool, never on the blocking pool (short jobs only), the UI thread or an I/O
// thread. Any number may run at once. The progress
// sink is called on the downloading thread; it must not block, and whatever it throws is ignored.
#pragma once

#include "common/download/file_verification.h"
#include "common/download/model_file_fetch.h"
#include "common/download/model_file_locks.h"
#include "edge-stt/model/speech_model_catalog.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarn::common::files {
class DataFolders;
}

namespace zarn::stt {

using common::download::FetchBlockCallback;
using common::download::FileVerificationLimits;
using common::download::ModelDownloadLimits;
using common::download::ModelFileLocks;

struct ModelDownloadSettings {
    // A mirror for every address (common::download::ModelFetchSettings::base_url).
    std::optional<std::string> base_url {};
    ModelDownloadLimits limits {};
    FileVerificationLimits verification {};
    // The program that unpacks archives, looked up on the search path when it has no '/'.
    std::string tar_program = "tar";

    common::download::ModelFetchSettings fetch_settings() const { return { .base_url = base_url, .limits = limits }; }
};

// One progress message.
struct DownloadProgress {
    // Bytes counted so far.
    std::uint64_t downloaded = 0;
    // Bytes expected in all, from the catalogue (not from the server).
    std::uint64_t total = 0;
    // True only in the final message of a file list, an archive or a single file.
    bool done = false;

    friend bool operator==(DownloadProgress const&, DownloadProgress const&) = default;
};

using DownloadProgressSink = std::function<void(DownloadProgress const&)>;

// A file and where it goes.
struct DownloadEntry {
    ModelFileSpec file {};
    std::filesystem::path destination {};
};

class ModelDownloader {
public:
    ModelDownloader(std::shared_ptr<common::http::HttpClient const> client, ModelDownloadSettings settings,
        SpeechModelCatalog catalog);

    ModelDownloader(ModelDownloader const&) = delete;
    ModelDownloader& operator=(ModelDownloader const&) = delete;

    SpeechModelCatalog const& catalog() const { return catalog_; }
    ModelDownloadSettings const& settings() const { return settings_; }

    // Fetches every entry that does not verify yet, in order. Progress counts each entry at its
    // catalogue size once handled; a message goes out whenever the count has grown by the
    // progress step since the last one (never one equal to the total), and {total, total, true}
    // ends a successful list. The first failure ends the list; files published before stay.
    std::expected<void, std::string> http_download_to_file(
        std::span<DownloadEntry const> entries, DownloadProgressSink const& progress) const;

    // Installs transcription model or diarization model `id` and returns its folder's path. A
    // file the download needs whose digest is not configured refuses it before anything is
    // fetched or created: "no SHA-256 digest is configured for {pin address}: add it to {pins file}".
    // Other errors: "resolve app data dir: {}", "unknown transcription model id: {}",
    // "create models dir: {}", "create {folder}: {cause}", those of the fetch, and for archive
    // models "run tar: {}", "tar extraction failed: {exit status}" (the archive is kept for the
    // next attempt) and "tarball is missing '{name}' after extraction".
    std::expected<std::string, std::string> download_transcription_model_task(
        common::files::DataFolders const& data_folders, std::string_view id,
        DownloadProgressSink const& progress) const;

    // Installs one file of another catalogue (the language models) at `destination` and returns
    // its path: {size, size, true} at once when it already verifies, otherwise a fetch reporting
    // every progress step and {size, size, true} after publishing.
    std::expected<std::string, std::string> download_model_file_task(ModelFileSpec const& file,
        std::filesystem::path const& destination, DownloadProgressSink const& progress) const;

private:
    std::expected<void, std::string> install_from_archive(TranscriptionModelSpec const& model,
        std::filesystem::path const& folder, DownloadProgressSink const& progress) const;

    std::shared_ptr<common::http::HttpClient const> client_;
    ModelDownloadSettings settings_;
    SpeechModelCatalog catalog_;
    mutable ModelFileLocks locks_;
};

}
