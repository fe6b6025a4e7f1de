// The shell modules the pages use besides the event and app modules: window, path, dialog, fs,
// process, notification, deep-link and updater (docs/page-transport.md lists their calls). The
// shell has already checked that the calling window is granted the command
// (config/command_permissions.h); the fs commands still check their path against the grant's scope.
//
// - window: the calling window only (its label comes from the transport): is_visible,
//   is_minimized, set_size {width, height} in logical pixels, minimize, start_dragging.
// - path: resolve_directory {directory: "document" | "download" | "desktop" | "home"} from the XDG
//   user dirs, join {paths}.
// - dialog: open {options}, save {options}, message {message, title?, kind?, buttons?}, each modal
//   to the calling window, on the shell's Dialogs; open answers null, a path, or (multiple) a list.
// - fs: read_file, write_file, open, write, and resources|close of what open gave (fs_module.h),
//   on the blocking pool.
// - process: restart (the caller of Shell::run starts the program again).
// - notification: notify and show {options: {title, body?}}, batch {notifications: [options…]} on
//   the shell's Notifications; get_active (the shown ones: {id, title, body}) and remove_active
//   {notifications?: [{id}…]} (all shown ones without the list); the permission queries answer
//   "granted" (the desktop asks no permission). Scheduling (cancel, get_pending), channels, action
//   types and listeners have no counterpart in the session's notification service: they answer
//   "{command}: … not supported on Linux…".
// - deep-link: get_current: the deep links the program was started with (a list), or null.
// - updater: check (update_check.h) on the blocking pool; download, install and
//   download_and_install answer that installing in place is not supported on Linux.
//
// Argument errors read "invalid args `{name}` for command `{command}`: {why}".
//
// Threads: handle() runs on the UI thread (the shell's invoke hook); blocking work goes to the
// runtime's blocking pool, which settles those calls from there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/app/fs_module.h"
#include "desktop/config/command_permissions.h"
#include "desktop/config/path_scope.h"
#include "desktop/updater/update_check.h"
#include "platform/page_transport/invoke.h"

namespace zarn::common::async {
class Runtime;
}
namespace zarn::platform::shell {
class Shell;
}

namespace zarn::desktop {

struct ProgramServices;

struct ShellModuleServices {
    platform::shell::Shell& shell;
    common::async::Runtime& runtime;
    config::CommandPermissions const& permissions;
    // The scope variables' folders; a folder that is unknown stays empty and matches nothing.
    config::ScopeFolders scope_folders;
    // The application name notifications show (the brand's short name).
    std::string notification_application_name;
    // The deep links of this launch's arguments.
    std::vector<std::string> launch_deep_links;
    std::shared_ptr<common::http::HttpClient const> http_client;
    // Absent when no manifest is configured: a check then fails with that reason.
    std::expected<UpdateCheckSettings, std::string> updater
        = std::unexpected(std::string("updater: no endpoint is configured"));
};

// The services as the program (and the test shell, with its test route) has them.
ShellModuleServices program_shell_module_services(
    ProgramServices const& program, std::vector<std::string> launch_deep_links);

class ShellModules {
public:
    explicit ShellModules(ShellModuleServices services);

    // Settles the call (now, or later from the blocking pool) and returns true when it is one of
    // the commands above; otherwise returns false with the call as it was given.
    bool handle(platform::shell::InvokeCall& call);

private:
    std::shared_ptr<ShellModuleServices const> services_;
    std::shared_ptr<OpenFiles> open_files_;
};

}
