/*
 * Installs model files so that each is accepted only after its size and digest verify.
 * download_transcription_model_task checks the id and its digests, takes the folder's lock and
 * then goes one of two ways: install_from_archive unpacks a tar archive and verifies the result,
 * while http_download_to_file fetches a list of files one by one. Files that already verify are
 * not fetched again, so a repeated call continues from what an earlier one finished. The locks are
 * shared by the calls on one downloader, and progress goes to the caller's sink from within the
 * blocking call.
 */
#include "edge-stt/model/model_downloader.h"

#include "common/error/system_error_text.h"
#include "common/files/data_folders.h"
#include "common/files/path_text.h"
#include "common/process/spawn.h"
#include "common/try.h"
#include "edge-stt/model/installed_models.h"
#include "edge-stt/model/speech_model_pins.h"

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zarn::stt {

namespace {

using common::files::path_text;

// Where an archive model's archive lies while it is installed, inside the model's folder.
constexpr std::string_view archive_file_name = ".model.tar.bz2";

// A progress sink that fails or throws must not end the download.
void send(DownloadProgressSink const& sink, DownloadProgress progress)
{
    if (!sink)
        return;
    try {
        sink(progress);
    } catch (...) {
    }
}

// The file-list rule: a message once the count has grown by `step` since the last one, and never
// one that reaches the total (the final message does that).
class StepReporter {
public:
    StepReporter(DownloadProgressSink const& sink, std::uint64_t total, std::uint64_t step)
        : sink_(sink)
        , total_(total)
        , step_(step)
    {
    }

    void count(std::uint64_t value)
    {
        // With a step of 10 and a total of 25, the counts 4, 10, 18, 20, 25 give messages at 10
        // and 20: 18 is only 8 past the last one, and 25 is the total. The test against last_ must
        // come before the subtraction, which is unsigned and would wrap for a count that went
        // back.
        if (value < total_ && value > last_ && value - last_ >= step_) {
            send(sink_, DownloadProgress { .downloaded = value, .total = total_, .done = false });
            last_ = value;
        }
    }

private:
    // Held by reference, so a reporter must not outlive the sink it was given; the ones here are
    // locals of the call that receives the sink.
    DownloadProgressSink const& sink_;
    std::uint64_t total_;
    std::uint64_t step_;
    std::uint64_t last_ = 0;
};

void remove_ignoring_errors(std::filesystem::path const& path)
{
    ::unlink(path.c_str());
}

}

ModelDownloader::ModelDownloader(
    std::shared_ptr<common::http::HttpClient const> client, ModelDownloadSettings settings, SpeechModelCatalog catalog)
    : client_(std::move(client))
    , settings_(std::move(settings))
    , catalog_(std::move(catalog))
{
}

std::expected<void, std::string> ModelDownloader::http_download_to_file(
    std::span<DownloadEntry const> entries, DownloadProgressSink const& progress) const
{
    std::uint64_t total = 0;
    for (auto const& entry : entries)
        total += entry.file.size;
    StepReporter reporter(progress, total, settings_.limits.progress_step_bytes);

    std::uint64_t counted = 0;
    for (auto const& entry : entries) {
        // The voice-activity file belongs to several models, whose folder locks do not exclude
        // each other, so each destination has a lock of its own. The order is folder first, then
        // file; it is released before the next entry.
        auto const guard = locks_.lock(entry.destination);
        if (common::download::verify_file_sha256(
                entry.destination, entry.file.size, entry.file.sha256, settings_.verification)) {
            // A file already in place counts with its full size. With files of 100 and 50 bytes, a
            // verified first one counts 100, and 20 bytes into the second the count is 120 of 150.
            reporter.count(counted + entry.file.size);
        } else {
            FetchBlockCallback const on_block
                = [&reporter, counted](std::uint64_t file_bytes) { reporter.count(counted + file_bytes); };
            // A failure ends the whole list without the final message; entries finished before it
            // stay on disk and verify on the next call.
            TRY(common::download::fetch_model_file(
                *client_, settings_.fetch_settings(), entry.file, entry.destination, on_block));
        }
        // The catalogue size counts, whatever the server sent: the digest alone decided.
        counted += entry.file.size;
    }
    send(progress, DownloadProgress { .downloaded = total, .total = total, .done = true });
    return {};
}

std::expected<std::string, std::string> ModelDownloader::download_transcription_model_task(
    common::files::DataFolders const& data_folders, std::string_view id, DownloadProgressSink const& progress) const
{
    auto const data_folder = data_folders.roaming();
    if (!data_folder)
        return std::unexpected(fmt::format("resolve app data dir: {}", data_folder.error()));
    auto const files = stt_model_files(id, catalog_);
    if (!files)
        return std::unexpected(fmt::format("unknown transcription model id: {}", id));
    // Without a digest a fetched file could never be checked, so nothing is fetched at all.
    if (auto const unpinned = missing_pin_address(id, catalog_))
        return std::unexpected(
            fmt::format("no SHA-256 digest is configured for {}: add it to {}", *unpinned, catalog_.pins_file));
    auto const models = TRY(models_dir(*data_folder));
    auto const folder = models / files->folder;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(
            fmt::format("create {}: {}", path_text(folder), common::system_error_text(error.value())));

    // One download per model at a time: a second one waits here and then finds the files verified.
    auto const folder_guard = locks_.lock(folder);
    auto const& vad = catalog_.voice_activity_file;
    auto const* model = stt_catalog_lookup(id, catalog_);
    // An archive model brings its own files in one archive, but the voice-activity file still
    // comes separately. Progress therefore runs twice, first up to the archive's size and then up
    // to that file's.
    if (model && model->archive_url) {
        TRY(install_from_archive(*model, folder, progress));
        std::array const vad_entry { DownloadEntry { .file = vad, .destination = models / vad.name } };
        TRY(http_download_to_file(vad_entry, progress));
    } else {
        std::vector<DownloadEntry> entries;
        for (auto const& file : files->files)
            entries.push_back(DownloadEntry { .file = file, .destination = folder / file.name });
        if (files->is_catalogue_model)
            entries.push_back(DownloadEntry { .file = vad, .destination = models / vad.name });
        TRY(http_download_to_file(entries, progress));
    }
    return path_text(folder);
}

std::expected<void, std::string> ModelDownloader::install_from_archive(TranscriptionModelSpec const& model,
    std::filesystem::path const& folder, DownloadProgressSink const& progress) const
{
    auto const archive_size = model.archive_size;
    auto const all_verified = [&] {
        for (auto const& file : model.files) {
            if (!common::download::verify_file_sha256(
                    folder / file.name, file.size, file.sha256, settings_.verification))
                return false;
        }
        return true;
    };
    // The extracted files decide, not the archive, which is deleted after a successful extraction.
    if (all_verified()) {
        send(progress, DownloadProgress { .downloaded = archive_size, .total = archive_size, .done = true });
        return {};
    }

    auto const archive = folder / archive_file_name;
    ModelFileSpec const archive_file {
        .name = std::string(archive_file_name),
        .url = *model.archive_url,
        .sha256 = model.archive_sha256.value_or(std::string()),
        .size = archive_size,
    };
    // An archive can remain from a call that stopped before or during extraction; if it verifies,
    // it is used again. The message shows the full size with done still false, since extraction is
    // yet to come.
    if (common::download::verify_file_sha256(archive, archive_file.size, archive_file.sha256, settings_.verification)) {
        send(progress, DownloadProgress { .downloaded = archive_size, .total = archive_size, .done = false });
    } else {
        // Each block is reported here, without the step rule of StepReporter, and even a count
        // equal to the total leaves done false.
        FetchBlockCallback const on_block = [&progress, archive_size](std::uint64_t file_bytes) {
            send(progress, DownloadProgress { .downloaded = file_bytes, .total = archive_size, .done = false });
        };
        TRY(common::download::fetch_model_file(*client_, settings_.fetch_settings(), archive_file, archive, on_block));
    }

    // tar replaces the model's files; a marker left from before would vouch for the new bytes
    // without their being hashed, so every file is checked afresh after extraction.
    for (auto const& file : model.files)
        remove_ignoring_errors(common::download::verified_marker_path(folder / file.name));

    // Stripping one component drops the archive's top folder, so that "top/model.onnx" lands
    // directly in the model's folder, where the checks look for it.
    common::process::SpawnOptions const tar {
        .program = settings_.tar_program,
        .arguments = { "xf", archive.string(), "-C", folder.string(), "--strip-components=1" },
    };
    auto child = common::process::spawn(tar);
    if (!child)
        return std::unexpected(fmt::format("run tar: {}", child.error().reason()));
    auto const status = child->wait();
    if (!status)
        return std::unexpected(fmt::format("run tar: {}", status.error()));
    if (!status->success())
        return std::unexpected(fmt::format("tar extraction failed: {}", status->text()));

    // Reached only when tar succeeded. After a failed run the archive stays, and the next call can
    // skip the fetch.
    remove_ignoring_errors(archive);
    remove_ignoring_errors(common::download::verified_marker_path(archive));

    for (auto const& file : model.files) {
        // A file with the wrong size or digest ends here with the same text as one that is absent.
        // The archive is gone by now, so the next call fetches it again.
        if (!common::download::verify_file_sha256(folder / file.name, file.size, file.sha256, settings_.verification))
            return std::unexpected(fmt::format("tarball is missing '{}' after extraction", file.name));
    }
    send(progress, DownloadProgress { .downloaded = archive_size, .total = archive_size, .done = true });
    return {};
}

// Handles one file outside the model folders' scheme: it takes only the destination's lock, the
// same kind http_download_to_file takes, so two calls on this downloader do not write one file at
// once. A file that already verifies goes straight to the final message.
std::expected<std::string, std::string> ModelDownloader::download_model_file_task(
    ModelFileSpec const& file, std::filesystem::path const& destination, DownloadProgressSink const& progress) const
{
    auto const guard = locks_.lock(destination);
    if (!common::download::verify_file_sha256(destination, file.size, file.sha256, settings_.verification)) {
        StepReporter reporter(progress, file.size, settings_.limits.progress_step_bytes);
        FetchBlockCallback const on_block = [&reporter](std::uint64_t file_bytes) { reporter.count(file_bytes); };
        TRY(common::download::fetch_model_file(*client_, settings_.fetch_settings(), file, destination, on_block));
    }
    send(progress, DownloadProgress { .downloaded = file.size, .total = file.size, .done = true });
    return path_text(destination);
}

}
