// Every command body this build has, registered in one place for the program and the test shell;
// the other commands answer that they are not available yet. Also the program's invoke routing:
// the shell's "app" module commands first, then the command dispatcher.
#pragma once

#include <expected>
#include <string>

#include "desktop/app/program_services.h"
#include "desktop/app/shell_modules.h"
#include "desktop/config/generated_context.h"
#include "desktop/dispatcher/command_bodies.h"
#include "desktop/dispatcher/dispatcher.h"
#include "platform/page_transport/invoke.h"

namespace zarn::desktop {

std::expected<CommandBodies, std::string> program_command_bodies(std::shared_ptr<ProgramServices> const& program);

// The shell's invoke hook of the program: the app module, the other shell modules, then the
// command dispatcher. UI thread.
bool route_program_call(config::GeneratedContext const& context, ShellModules& modules, Dispatcher& dispatcher,
    platform::shell::InvokeCall call);

}
