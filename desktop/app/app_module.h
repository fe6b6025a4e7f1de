// The shell's "app" module commands that tell a page who the application is: its name, version
// and identifier. They answer from the compiled-in configuration; the shell has already checked
// that the calling window is granted them.
#pragma once

#include "desktop/config/generated_context.h"
#include "platform/page_transport/invoke.h"

namespace zarn::desktop {

// Settles the call and returns true when it is one of plugin:app|name, plugin:app|version,
// plugin:app|identifier or plugin:app|shell_version; otherwise returns false with the call as it
// was given.
bool answer_app_module_command(config::GeneratedContext const& context, platform::shell::InvokeCall& call);

}
