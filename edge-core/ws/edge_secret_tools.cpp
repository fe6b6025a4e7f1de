#include "edge-core/ws/edge_secret_tools.h"

#include "edge-core/ws/protected_browser_executor.h"

#include <algorithm>

namespace zarn::edge {

bool is_secret_tool(std::string_view name)
{
    return std::ranges::find(secret_tool_names, name) != secret_tool_names.end();
}

bool has_active_secret_aliases(EdgeToolServices const&)
{
    return false;
}

boost::asio::awaitable<std::expected<common::json::Value, std::string>> run_secret_tool(
    std::shared_ptr<EdgeToolServices> services, WsHandlerContext context, std::string name,
    common::json::Value arguments)
{
    if (name == "secret_browser" && services->browser)
        co_return co_await run_secret_browser(services->browser, std::move(context), std::move(arguments));
    co_return std::unexpected(name + " is not available in this build yet");
}

}
