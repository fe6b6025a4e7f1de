/*
 * Connects the speech-model commands to the functions of the speech library: arguments are
 * unpacked here, the library does the work, and its outcome becomes the command result. The
 * catalogue is answered synchronously, the status check is moved to the blocking executor, and the
 * download is awaited directly. The bodies share one services object, so the catalogue and
 * downloader live as long as a registered command or running task holds it.
 */
#include "desktop/model/transcription_model_commands.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/json/json_value.h"
#include "common/try.h"
#include "edge-stt/model/model_commands.h"

namespace zarn::desktop {

namespace {

using common::task_failure_text;
using common::TaskFailureWording;

boost::asio::awaitable<CommandResult> model_status(
    std::shared_ptr<const TranscriptionModelServices> services, CommandRequest request)
{
    std::string id = request.args.get<std::string>("id");
    // Capturing the services keeps the catalogue alive until the pool thread has finished with the
    // reference it passes on.
    auto status
        = [services, id] { return stt::transcription_model_status(services->data_folders, id, *services->catalog); };
    auto checked
        = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(status));
    // Only a task that ended without a result gets this prefix.
    if (!checked)
        co_return std::unexpected(
            task_failure_text("transcription model status", TaskFailureWording::Failed, checked.error()));
    co_return std::move(*checked);
}

boost::asio::awaitable<CommandResult> download_model(
    std::shared_ptr<const TranscriptionModelServices> services, CommandRequest request)
{
    std::string id = request.args.get<std::string>("id");
    ChannelPtr channel = request.args.get<ChannelPtr>("onProgress");
    // The sink holds its own share of the channel because it is moved into the download and must
    // not refer to this coroutine's local.
    stt::DownloadProgressSink progress
        = [channel](stt::DownloadProgress const& step) { channel->send(stt::download_progress_json(step)); };
    // The library takes the executor itself, so there is no spawn_blocking here and only one error
    // layer to unwrap.
    auto downloaded = co_await stt::download_transcription_model(services->downloader,
        request.context.runtime.transfer_executor(), services->data_folders, std::move(id), std::move(progress));
    if (!downloaded)
        co_return std::unexpected(std::move(downloaded).error());
    co_return common::json::Value(std::move(*downloaded));
}

}

// The first failed registration ends the sequence, without removing those already made.
std::expected<void, std::string> register_transcription_model_commands(
    CommandBodies& bodies, std::shared_ptr<const TranscriptionModelServices> services)
{
    TRY(bodies.set_sync("transcription_model_catalog",
        [services](CommandRequest&) -> CommandResult { return stt::transcription_model_catalog(*services->catalog); }));
    TRY(bodies.set_async("transcription_model_status",
        [services](CommandRequest request) { return model_status(services, std::move(request)); }));
    TRY(bodies.set_async("download_transcription_model",
        [services](CommandRequest request) { return download_model(services, std::move(request)); }));
    return {};
}

}
