#include "desktop/app/command_registry.h"

#include "common/try.h"
#include "desktop/app/app_module.h"
#include "desktop/model/transcription_model_commands.h"

namespace zarn::desktop {

std::expected<CommandBodies, std::string> program_command_bodies(
    std::shared_ptr<const common::http::HttpClient> http_client, const common::files::DataFolders& data_folders)
{
    CommandBodies bodies;
    auto speech_models = std::make_shared<const TranscriptionModelServices>(TranscriptionModelServices {
        .data_folders = data_folders,
        .downloader = std::make_shared<const stt::ModelDownloader>(std::move(http_client)),
    });
    TRY(register_transcription_model_commands(bodies, std::move(speech_models)));
    return bodies;
}

bool route_program_call(
    const config::GeneratedContext& context, Dispatcher& dispatcher, platform::shell::InvokeCall call)
{
    if (answer_app_module_command(context, call))
        return true;
    return dispatcher.invoke_handler(std::move(call));
}

}
