// The shell's own small synchronous commands, plugged into the dispatcher: the tray (`update_tray`,
// `set_tray_title`, `set_authenticated`), the device (`device_id`, `device_info`), notifications
// (`notify`), the windows (`hide_window_to_tray`, `recorder_bar_hide`), the recorder bar's
// manual-start handshake (`recorder_request_manual_start`, `recorder_take_manual_start`) and
// `update_in_place_supported`.
//
// They all run on the UI thread. Those that need the shell do nothing (and reply null) while no
// shell is attached to the NativeUi.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/files/data_folders.h"
#include "desktop/commands/device_commands.h"
#include "desktop/dispatcher/command_bodies.h"
#include "desktop/native_ui/native_ui.h"
#include "desktop/recorder_bar/recorder_bar_ui.h"
#include "desktop/tray/tray_ui.h"

namespace zarn::desktop {

struct ShellWindowCommandServices {
    std::shared_ptr<NativeUi> ui;
    common::files::DataFolders data_folders;
    HostNameLookup host_name = system_host_name;
};

std::expected<void, std::string> register_shell_window_commands(
    CommandBodies& bodies, std::shared_ptr<const ShellWindowCommandServices> services);

}
