/*
 * Registers the one command that writes the screenshot consent flag in the shared tool services,
 * which the body keeps alive through its captured pointer.
 */
#include "desktop/cloud/edge_tool_commands.h"

#include "common/json/json_value.h"
#include "common/try.h"

namespace zarn::desktop {

std::expected<void, std::string> register_edge_tool_commands(
    CommandBodies& bodies, std::shared_ptr<edge::EdgeToolServices> services)
{
    TRY(bodies.set_sync("edge_set_screenshot_consent", [services](CommandRequest& request) -> CommandResult {
        services->screenshot_consent.set(request.args.get<bool>("enabled"));
        return common::json::Value();
    }));
    return {};
}

}
