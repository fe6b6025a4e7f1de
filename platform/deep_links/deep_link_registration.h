// Registers the program as the user's handler of its deep-link URL schemes ("qzx-desktop://…"):
// a desktop entry $XDG_DATA_HOME/applications/<identifier>-handler.desktop (default
// ~/.local/share/applications) that runs the executable with the URL as its one argument and
// declares x-scheme-handler/<scheme> for each scheme, then `xdg-mime default` for each scheme so
// that the user's defaults name it. The URL then reaches the program as the argument of a new
// launch, which the single-instance hand-over brings to the running instance.
//
// Blocking (file writes, a child process per scheme): call it from the blocking pool or at
// start-up, never from the UI thread while the loop runs. Safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/data_folders.h"

namespace zarn::platform::shell {

struct DeepLinkRegistration {
    // The application identifier; names the desktop entry.
    std::string identifier {};
    // The entry's display name.
    std::string application_name {};
    // The class part of the program's windows' WM_CLASS, written as StartupWMClass so that the
    // desktop ties the windows to this entry; empty: no such key. The shell uses the application
    // name (ShellGtkOptions::application_name).
    std::string window_class {};
    // The absolute path of the program that handles the URLs.
    std::filesystem::path executable {};
    std::vector<std::string> schemes {};
};

struct DeepLinkOptions {
    // XDG_DATA_HOME and HOME come from here.
    common::files::EnvironmentLookup environment = common::files::process_environment;
    // A bare name is looked up in PATH.
    std::string xdg_mime_program = "xdg-mime";
    std::chrono::milliseconds xdg_mime_time_limit { 10'000 };
};

// RFC 3986: a letter, then letters, digits, '+', '-' and '.'.
bool is_valid_url_scheme(std::string_view scheme);

// One argument of a desktop entry's Exec key, quoted when it holds a character the format
// reserves, with '%' doubled.
std::string desktop_exec_argument(std::string_view argument);

// The desktop entry's text.
std::string deep_link_desktop_entry(DeepLinkRegistration const& registration);

// Writes the entry and makes it the default for each scheme; returns the entry's path. Errors:
// "deep links: scheme '…' is not a URL scheme", "deep links: write {path}: …", and, after the
// entry was written, "deep links: xdg-mime is not available: …" or
// "deep links: xdg-mime default … failed: …".
std::expected<std::filesystem::path, std::string> register_deep_link_schemes(
    DeepLinkRegistration const& registration, DeepLinkOptions const& options = {});

}
