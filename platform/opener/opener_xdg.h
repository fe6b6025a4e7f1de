// The opener on xdg-utils: `xdg-open <target>` started with an argument vector (common/process),
// which hands the target to the desktop's handler (gio, kde-open, exo-open, or the handler that
// xdg-mime names).
//
// The wait is bounded: xdg-open usually returns at once, with its exit code telling whether a
// handler was found and started; on a desktop without a launcher service it runs the handler in
// the foreground and ends only when the user closes it. So: an exit within the wait limit is
// the outcome (0 success, otherwise the error); still running at the limit counts as started,
// and the process is left running (never killed, reaped in the background once it ends).
//
// The microphone settings are opened by the first settings program found on the PATH, in the
// order of microphone_settings_programs, the same way.
#pragma once

#include "platform/opener/opener.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform::opener {

struct SettingsProgram {
    std::string program;
    std::vector<std::string> arguments;
};

struct XdgOpenerOptions {
    // A path, or a bare name looked up on the PATH.
    std::string program = "xdg-open";
    std::chrono::milliseconds wait_limit { 3'000 };
    // GNOME's and KDE's sound pages, then PulseAudio's volume control on its input-device tab.
    std::vector<SettingsProgram> microphone_settings_programs = {
        { "gnome-control-center", { "sound" } },
        { "systemsettings", { "kcm_pulseaudio" } },
        { "pavucontrol", { "--tab=4" } },
    };
    // The search path for the settings programs; the process's PATH when unset.
    std::optional<std::string> search_path {};
};

std::shared_ptr<Opener> make_xdg_opener(XdgOpenerOptions options = {});

}
