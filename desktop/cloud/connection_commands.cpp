/*
 * Binds the three link commands to one shared link state and answers each with null. ws_connect
 * needs a data folder and a new host before it can call the link, while the other two act on the
 * state that is already there. Each body holds a share of the services and passes it by value, so
 * it lives in the coroutine frame for the whole call.
 */
#include "desktop/cloud/connection_commands.h"

#include "common/json/json_value.h"
#include "common/logging/logging.h"
#include "common/try.h"

namespace zarn::desktop {

namespace {

boost::asio::awaitable<CommandResult> ws_connect(
    std::shared_ptr<CloudConnectionServices const> services, CommandRequest request)
{
    std::string url = std::move(request.args.get<std::string>("url"));
    std::string token = std::move(request.args.get<std::string>("token"));
    auto data_dir = services->resolve_data_dir();
    // Without a folder no host is made and the link is left as it was. The caller still gets null;
    // the reason goes to the log.
    if (!data_dir) {
        static auto& log = common::logging::logger("zarn_desktop_lib::ws");
        ZARN_LOG_WARN(
            log, "zarn ws: connect setup failed: {}", fmt::format("resolve app data dir: {}", data_dir.error()));
        co_return common::json::Value(nullptr);
    }
    // The host must be made first, because the next line moves the folder into the context.
    auto host = services->make_host(*data_dir);
    edge::WsHandlerContext context { .data_dir = std::move(*data_dir), .host = std::move(host) };
    edge::ws_link_connect(services->link_state, services->link, std::move(context), std::move(url), std::move(token));
    co_return common::json::Value(nullptr);
}

boost::asio::awaitable<CommandResult> ws_disconnect(std::shared_ptr<CloudConnectionServices const> services)
{
    edge::ws_link_disconnect(*services->link_state, services->link->hooks);
    co_return common::json::Value(nullptr);
}

boost::asio::awaitable<CommandResult> ws_notify_tools_changed(std::shared_ptr<CloudConnectionServices const> services)
{
    edge::ws_notify_tools_changed(*services->link_state);
    co_return common::json::Value(nullptr);
}

}

std::expected<void, std::string> register_connection_commands(
    CommandBodies& bodies, std::shared_ptr<CloudConnectionServices const> services)
{
    TRY(bodies.set_async(
        "ws_connect", [services](CommandRequest request) { return ws_connect(services, std::move(request)); }));
    TRY(bodies.set_async("ws_disconnect", [services](CommandRequest) { return ws_disconnect(services); }));
    TRY(bodies.set_async(
        "ws_notify_tools_changed", [services](CommandRequest) { return ws_notify_tools_changed(services); }));
    return {};
}

}
