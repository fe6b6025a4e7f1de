// The tray icon on the Linux desktop, through libayatana-appindicator: a StatusNotifierItem with a
// DBusMenu where the session has a StatusNotifier host, and otherwise (no host on the session bus,
// or no session bus at all) appindicator's own fallback, a GtkStatusIcon docked in the XEmbed
// system tray of the window manager's panel.
//
// appindicator takes its icon as a file, so each distinct image is written once as a PNG into a
// private folder (mode 0700, under $XDG_RUNTIME_DIR, else the temporary folder) that goes with the
// tray. Menu texts are given to GTK with their underscores doubled, so that they show verbatim
// instead of turning into keyboard mnemonics.
//
// UI thread only, after the GTK shell has opened the display (shell_gtk.h).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tray/tray.h"

namespace zarn::platform::shell {

// The desktop names the icon "{application_id}-{options.id}" (its StatusNotifier id, and the
// window class of the fallback icon), so that two programs' "main" trays stay apart; an empty
// application id leaves the tray's own id. Fails with "tray: the display is not open" when GTK has
// no display, with "tray icon folder: {cause}" / "tray icon: {cause}" when the icon cannot be
// written, and with the image errors of tray.h.
std::expected<std::unique_ptr<Tray>, std::string> create_indicator_tray(
    TrayOptions options, std::string_view application_id = {});

// The name create_indicator_tray gives the desktop.
std::string indicator_tray_name(std::string_view application_id, std::string_view tray_id);

}
