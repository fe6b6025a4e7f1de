/*
 * Matches the command name against four fixed strings, picks the matching value from the generated
 * context and resolves the call's responder with it.
 */
#include "desktop/app/app_module.h"

#include "common/json/json_value.h"

namespace zarn::desktop {

bool answer_app_module_command(config::GeneratedContext const& context, platform::shell::InvokeCall& call)
{
    common::json::Value reply;
    if (call.command == "plugin:app|name")
        reply = context.package.name;
    else if (call.command == "plugin:app|version")
        reply = context.package.version.to_string();
    else if (call.command == "plugin:app|identifier")
        reply = context.config.identifier;
    else if (call.command == "plugin:app|shell_version")
        reply = context.config.version;
    else
        return false;
    // Unmatched names have already returned false, so the responder is touched only for a
    // recognised command, and with a filled reply.
    call.responder->resolve(std::move(reply));
    return true;
}

}
