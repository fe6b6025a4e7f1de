// edge_set_screenshot_consent: the web interface's setting that lets the cloud take screenshots
// through the edge tool server (edge-core/ws/edge_tool_executor.h). The dispatcher has read the
// boolean "enabled" before the body runs; the body stores it and answers null. The flag lives in
// memory only: every start of the program refuses screenshots until the page sends its setting.
#pragma once

#include "desktop/dispatcher/command_bodies.h"
#include "edge-core/ws/edge_tool_services.h"

#include <expected>
#include <memory>
#include <string>

namespace zarn::desktop {

std::expected<void, std::string> register_edge_tool_commands(
    CommandBodies& bodies, std::shared_ptr<edge::EdgeToolServices> services);

}
