/*
 * Answers the edge_logs command: a coroutine resolves the roaming data folder, sends the file read
 * to the blocking executor and gathers the lines it gets back into a JSON array.
 */
#include "desktop/cloud/edge_log_commands.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/json/json_value.h"
#include "common/try.h"
#include "edge-core/logs/edge_log.h"

#include <fmt/format.h>

namespace zarn::desktop {

namespace {

boost::asio::awaitable<CommandResult> edge_logs(std::shared_ptr<const EdgeLogServices> services, CommandRequest request)
{
    std::uint64_t const limit = request.args.get<std::uint64_t>("limit");
    std::optional<std::string> kind;
    // Without a "kind" argument the optional stays empty and is handed on that way to the tail
    // function.
    if (auto const* given = request.args.find<std::string>("kind"))
        kind = *given;
    auto data_dir = services->data_folders.roaming();
    if (!data_dir)
        co_return std::unexpected(fmt::format("resolve app data dir: {}", data_dir.error()));
    // The job owns its folder, kind and limit, because it runs on another thread while this
    // coroutine is suspended.
    auto tail
        = [dir = std::move(*data_dir), kind = std::move(kind), limit] { return edge::tail_edge_log(dir, kind, limit); };
    auto lines = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(tail));
    if (!lines)
        co_return std::unexpected(fmt::format("logs task: {}", lines.error().to_string()));
    // Starting from an array rather than a null value makes an empty log answer [].
    common::json::Value reply = common::json::Value::array();
    for (auto& line : *lines)
        reply.push_back(std::move(line));
    co_return reply;
}

}

std::expected<void, std::string> register_edge_log_commands(
    CommandBodies& bodies, std::shared_ptr<const EdgeLogServices> services)
{
    TRY(bodies.set_async(
        "edge_logs", [services](CommandRequest request) { return edge_logs(services, std::move(request)); }));
    return {};
}

}
