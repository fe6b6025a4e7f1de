/*
 * Answers the page's language-model commands from one shared, read-only services object. The
 * catalogue is answered at once from memory, while status and download first turn the model id
 * into a catalogue row and a file path, then touch the disk or the network away from the calling
 * coroutine. Their results come back in two layers, the pool task's own outcome around the work's
 * outcome, and both are flattened into one command result. Registration hands the shared services
 * to the command bodies, which keep them alive for as long as they are registered.
 */
#include "desktop/model/language_model_commands.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/download/file_verification.h"
#include "common/download/models_dir.h"
#include "common/error/task_error.h"
#include "common/files/path_text.h"
#include "common/json/json_value.h"
#include "common/try.h"
#include "edge-core/llama/local_inference.h"
#include "edge-stt/model/model_commands.h"
#include "edge-stt/model/model_downloader.h"
#include "platform/page_transport/invoke.h"

#include <fmt/format.h>

namespace zarn::desktop {

namespace {

using common::task_failure_text;
using common::TaskFailureWording;
using common::json::Value;

// Holds its own copy of what the lookup gave, so the work that uses it needs no reference into the
// caller.
struct Destination {
    edge::LlmModelSpec row;
    std::filesystem::path path;
};

// The data folder, the catalogue row and the models folder, in that order.
std::expected<Destination, std::string> destination(LanguageModelServices const& services, std::string const& id)
{
    // The order decides which error the page sees: with no data folder and an unknown id at once,
    // the data folder's text is returned and the catalogue is not consulted.
    auto const data_folder = services.data_folders.roaming();
    if (!data_folder)
        return std::unexpected(fmt::format("resolve app data dir: {}", data_folder.error()));
    auto row = TRY(edge::llm_catalog_lookup(services.local->catalog, id));
    auto const folder = TRY(common::download::models_dir(*data_folder));
    // Built before the return statement moves the row away, because it reads the row's file name.
    auto path = folder / row.file;
    return Destination { std::move(row), std::move(path) };
}

CommandResult catalog(LanguageModelServices const& services)
{
    Value items = Value::array();
    for (auto const& row : services.local->catalog)
        items.push_back(Value { { "id", row.id }, { "label", row.label }, { "size", row.size } });
    return items;
}

// Blocking, so it is called from a pool task. A model file that is absent or fails verification is
// a normal answer, present false with a null path; only a failure to resolve the destination is an
// error.
std::expected<Value, std::string> status_of(LanguageModelServices const& services, std::string const& id)
{
    auto const target = TRY(destination(services, id));
    bool const present = common::download::verify_file_sha256(target.path, target.row.size, target.row.sha256);
    Value status = Value::object();
    status["id"] = target.row.id;
    status["present"] = present;
    status["path"] = present ? Value(common::files::path_text(target.path)) : Value(nullptr);
    status["size"] = target.row.size;
    return status;
}

boost::asio::awaitable<CommandResult> model_status(
    std::shared_ptr<LanguageModelServices const> services, CommandRequest request)
{
    // The id is read from the request here, and the closure owns it and a share of the services,
    // so the pool thread does not depend on this coroutine's arguments.
    auto work = [services, id = request.args.get<std::string>("id")] { return status_of(*services, id); };
    auto checked = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(work));
    // This covers only a task that gave no result. An unknown id arrives inside the result and
    // leaves unchanged through the last co_return.
    if (!checked)
        co_return std::unexpected(task_failure_text("model status", TaskFailureWording::Failed, checked.error()));
    co_return std::move(*checked);
}

boost::asio::awaitable<CommandResult> download_model(
    std::shared_ptr<LanguageModelServices const> services, CommandRequest request)
{
    ChannelPtr channel = request.args.get<ChannelPtr>("onProgress");
    auto work
        = [services, id = request.args.get<std::string>("id"), channel]() -> std::expected<std::string, std::string> {
        auto const target = TRY(destination(*services, id));
        // The sink refers to the channel owned by the closure, so it is valid only while this work
        // runs. The result of send is dropped, so a reported delivery failure does not end the
        // transfer.
        stt::DownloadProgressSink progress
            = [&channel](stt::DownloadProgress const& step) { (void)channel->send(stt::download_progress_json(step)); };
        common::download::ModelFileSpec const file {
            .name = target.row.file,
            .url = target.row.url,
            .sha256 = target.row.sha256,
            .size = target.row.size,
        };
        return services->downloader->download_model_file_task(file, target.path, progress);
    };
    // Uses the transfer executor, where model_status uses the blocking one.
    auto downloaded
        = co_await common::async::spawn_blocking(request.context.runtime.transfer_executor(), std::move(work));
    if (!downloaded)
        co_return std::unexpected(task_failure_text("download", TaskFailureWording::Failed, downloaded.error()));
    // The inner layer: the task ran, but resolving the destination or fetching the file failed,
    // and that text goes to the page without a prefix.
    if (!*downloaded)
        co_return std::unexpected(std::move(*downloaded).error());
    co_return Value(std::move(**downloaded));
}

}

// Stops at the first registration that fails and returns its error; commands registered before it
// stay in place.
std::expected<void, std::string> register_language_model_commands(
    CommandBodies& bodies, std::shared_ptr<LanguageModelServices const> services)
{
    TRY(bodies.set_sync("model_catalog", [services](CommandRequest&) { return catalog(*services); }));
    TRY(bodies.set_async(
        "model_status", [services](CommandRequest request) { return model_status(services, std::move(request)); }));
    TRY(bodies.set_async(
        "download_model", [services](CommandRequest request) { return download_model(services, std::move(request)); }));
    return {};
}

}
