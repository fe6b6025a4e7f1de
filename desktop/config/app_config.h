// The application configuration compiled into the program: identity, the main window's options, the
// content security policy of the pages, the shell's switches, the build and packaging settings and
// the four plug-in sections. The program reads no configuration file; build_app_config assembles
// this record from constants once at start-up (as part of the generated context) and nothing
// changes it afterwards, so any thread may read it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json_value.h"

namespace zarn::desktop::config {

enum class WindowTheme { Light, Dark };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class TitleBarStyle { Visible, Transparent, Overlay };

// The options of one window, by the keys of the shell's window options. An absent optional is a
// setting the record leaves to the shell's default.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    // The shell creates the window at start-up, before the program's setup runs.
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    // Files dropped on the window reach the program as drop events.
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool use_https_scheme = false;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    std::optional<bool> devtools;
    std::optional<WindowTheme> theme;
    std::optional<std::string> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    std::optional<bool> prevent_overflow;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    std::optional<std::string> user_agent;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> proxy_url;
    std::optional<std::string> data_directory;
};

struct SecurityConfig {
    std::string content_security_policy;
    // Development builds use the same policy.
    std::optional<std::string> development_content_security_policy;
    // The shell adds each page's script hashes and nonces to script-src and style-src.
    bool csp_modification_allowed = true;
    std::vector<std::pair<std::string, std::string>> extra_response_headers;
    // The shell's protocol for local files: off, with an empty scope.
    bool local_file_protocol_enabled = false;
    std::vector<std::string> local_file_protocol_scope;
    bool freeze_prototype = false;
    // Pages call the shell directly; no isolation frame sits between them.
    bool isolation_enabled = false;
    // The permission tables are compiled from their own data (command_permissions.h).
    std::vector<std::string> capabilities;
};

// Read by the build only.
struct BuildConfig {
    std::string development_server_url;
    std::string frontend_output_folder;
};

// Read by the packaging step only.
struct PackagingConfig {
    std::vector<std::string> icons;
    std::vector<std::string> external_programs;
};

struct AppConfig {
    std::string product_name;
    std::string main_executable_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    // The shell injects no plug-in scripts into pages as globals.
    bool inject_global_plugin_api = false;
    BuildConfig build;
    PackagingConfig packaging;
    // Plug-in sections by name ("brand", "brand-guard", "deep-link", "updater"); object members
    // keep the order written.
    std::map<std::string, common::json::Value, std::less<>> plugins;

    // The section named `name`, or null.
    common::json::Value const* plugin(std::string_view name) const;
};

// The origin under which the shell serves the pages.
inline constexpr std::string_view app_origin = "app://localhost";

// Builds the record from the constants of this build. Fails only when a constant does not parse
// (the development server address), which is a build mistake.
std::expected<AppConfig, std::string> build_app_config();

}
