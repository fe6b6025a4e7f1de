/*
 * Turns the catalogue, the state of the files on disk and the downloader into the JSON values and
 * texts that the web page receives. The catalogue and status functions do their work on the
 * calling thread, while the download is a coroutine that hands the blocking work to another
 * executor and waits for its result.
 */
#include "edge-stt/model/model_commands.h"

#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/files/data_folders.h"
#include "common/files/path_text.h"
#include "common/json/json_value.h"
#include "edge-stt/model/installed_models.h"

#include <fmt/format.h>

#include <utility>

namespace zarn::stt {

common::json::Value transcription_model_catalog(SpeechModelCatalog const& catalog)
{
    common::json::Value items = common::json::Value::array();
    for (auto const& model : catalog.transcription_models) {
        common::json::Value item = common::json::Value::object();
        item["id"] = model.id;
        item["label"] = model.label;
        item["size"] = stt_model_total_size(model.id, catalog);
        items.push_back(std::move(item));
    }
    return items;
}

std::expected<common::json::Value, std::string> transcription_model_status(
    common::files::DataFolders const& data_folders, std::string_view id, SpeechModelCatalog const& catalog,
    FileVerificationLimits const& limits)
{
    auto const data_folder = data_folders.roaming();
    if (!data_folder)
        return std::unexpected(fmt::format("resolve app data dir: {}", data_folder.error()));
    // An unknown id has to be caught here: installed_model_dir gives none for it too, and the page
    // would then see a model that is merely not present.
    if (!stt_model_files(id, catalog))
        return std::unexpected(fmt::format("unknown transcription model id: {}", id));
    auto const folder = installed_model_dir(*data_folder, id, catalog, limits);

    common::json::Value status = common::json::Value::object();
    status["id"] = std::string(id);
    status["present"] = folder.has_value();
    status["path"] = folder ? common::json::Value(common::files::path_text(*folder)) : common::json::Value(nullptr);
    status["size"] = stt_model_total_size(id, catalog);
    return status;
}

common::json::Value download_progress_json(DownloadProgress const& progress)
{
    common::json::Value message = common::json::Value::object();
    message["downloaded"] = progress.downloaded;
    message["total"] = progress.total;
    message["done"] = progress.done;
    return message;
}

boost::asio::awaitable<std::expected<std::string, std::string>> download_transcription_model(
    std::shared_ptr<ModelDownloader const> downloader, common::async::Executor transfer_executor,
    common::files::DataFolders data_folders, std::string id, DownloadProgressSink progress)
{
    // The task owns all it uses, the downloader included, because it may still be running after
    // the awaiting coroutine and its parameters are gone.
    auto task = [downloader = std::move(downloader), data_folders = std::move(data_folders), id = std::move(id),
                    progress = std::move(progress)] {
        return downloader->download_transcription_model_task(data_folders, id, progress);
    };
    auto finished = co_await common::async::spawn_blocking(transfer_executor, std::move(task));
    // Two results are nested: the outer one fails when the task itself ended abnormally, the inner
    // one is the download's own path or error text and is passed on unchanged.
    if (!finished)
        co_return std::unexpected(
            common::task_failure_text("download", common::TaskFailureWording::Failed, finished.error()));
    co_return std::move(*finished);
}

}
