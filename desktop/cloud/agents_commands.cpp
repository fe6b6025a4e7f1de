/*
 * Turns the two agent commands into blocking jobs and their outcomes into command answers. Each
 * coroutine fills a request struct from the named arguments, runs the job on the runtime's
 * transfer executor and resumes with a nested result, which ensured_result flattens. The
 * registered bodies and each job hold the same read-only services.
 */
#include "desktop/cloud/agents_commands.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/json/json_value.h"
#include "common/try.h"

#include <fmt/format.h>

namespace zarn::desktop {

namespace {

using edge::EnsuredAgent;

// Two layers can fail. The outer error means the job itself failed and gets the prefix "agent
// task: "; the inner one is the edge call's own text and passes unchanged. The outer layer must be
// tested first, since *job exists only if it holds a value.
CommandResult ensured_result(std::expected<std::expected<EnsuredAgent, std::string>, common::TaskError> job)
{
    if (!job)
        return std::unexpected(fmt::format("agent task: {}", job.error().to_string()));
    if (!*job)
        return std::unexpected(std::move(*job).error());
    return edge::ensured_agent_json(**job);
}

boost::asio::awaitable<CommandResult> create_edge_agent(
    std::shared_ptr<const AgentsCommandServices> services, CommandRequest request)
{
    edge::EdgeAgentRequest args;
    args.api_url = request.args.get<std::string>("apiUrl");
    args.token = std::move(request.args.get<std::string>("token"));
    args.device_id = request.args.get<std::string>("deviceId");
    args.name = request.args.get<std::string>("name");
    args.model = request.args.get<std::string>("model");
    args.thinking = request.args.get<std::string>("thinking");
    // The job owns its arguments and a share of the services, because it runs outside this
    // coroutine.
    auto job = [services, args = std::move(args)] {
        return edge::ensure_edge_agent_task(*services->client, services->settings, args);
    };
    auto done = co_await common::async::spawn_blocking(request.context.runtime.transfer_executor(), std::move(job));
    co_return ensured_result(std::move(done));
}

boost::asio::awaitable<CommandResult> create_transcription_agent(
    std::shared_ptr<const AgentsCommandServices> services, CommandRequest request)
{
    edge::TranscriptionAgentRequest args;
    args.api_url = request.args.get<std::string>("apiUrl");
    args.token = std::move(request.args.get<std::string>("token"));
    args.device_id = request.args.get<std::string>("deviceId");
    args.name = request.args.get<std::string>("name");
    // The language is optional; without it the request keeps its default.
    if (auto const* language = request.args.find<std::string>("language"))
        args.language = *language;
    auto job = [services, args = std::move(args)] {
        return edge::ensure_transcription_agent_task(*services->client, services->settings, args);
    };
    auto done = co_await common::async::spawn_blocking(request.context.runtime.transfer_executor(), std::move(job));
    co_return ensured_result(std::move(done));
}

}

std::expected<void, std::string> register_agents_commands(
    CommandBodies& bodies, std::shared_ptr<const AgentsCommandServices> services)
{
    // A refused registration ends the function with its error, and the second command is then not
    // registered.
    TRY(bodies.set_async("create_edge_agent",
        [services](CommandRequest request) { return create_edge_agent(services, std::move(request)); }));
    TRY(bodies.set_async("create_transcription_agent",
        [services](CommandRequest request) { return create_transcription_agent(services, std::move(request)); }));
    return {};
}

}
