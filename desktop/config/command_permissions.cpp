/*
 * Builds the table of shell commands granted to each window from constant lists and answers
 * lookups against it. Every grant passes through one helper that composes the full command name,
 * so lookups must use that same form. The process-wide table is built on first use and kept, while
 * the builder itself returns a fresh copy on each call. Permission and scope queries share one
 * search, so both answers rest on the same entry. A command with no matching local entry is
 * refused.
 */
#include "desktop/config/command_permissions.h"

#include <algorithm>
#include <initializer_list>

namespace zarn::desktop::config {

namespace {

constexpr std::string_view main_window = "main";
constexpr std::string_view recorder_bar = "recorder-bar";

// Owns nothing: the text and the list it refers to must outlive it, which the string literals and
// the namespace-scope table below provide.
struct ModuleCommands {
    std::string_view module;
    std::initializer_list<std::string_view> commands;
};

// The members of the core module's default set, held by both windows. Apart from
// internal_toggle_maximize the window commands only read state.
const std::initializer_list<ModuleCommands> core_default_set = {
    { "app",
        { "bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
            "version", "shell_version" } },
    { "event", { "emit", "emit_to", "listen", "unlisten" } },
    { "image", { "from_bytes", "from_path", "new", "rgba", "size" } },
    { "menu",
        { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
            "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
            "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
            "text" } },
    { "path",
        { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory" } },
    { "resources", { "close" } },
    { "tray",
        { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
            "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
            "set_visible" } },
    { "webview", { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" } },
    { "window",
        { "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
            "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
            "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
            "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
            "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title" } },
};

const std::initializer_list<std::string_view> notification_commands = { "batch", "cancel", "check_permissions",
    "create_channel", "delete_channel", "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
    "permission_state", "register_action_types", "register_listener", "remove_active", "request_permission", "show" };

// Each id links a grant to its record in the scopes map. An id used in a grant needs a record of
// its own there, because scope_for returns null for an unknown id just as it does for a grant
// without a scope.
constexpr std::uint64_t read_scope_id = 1;
constexpr std::uint64_t write_scope_id = 2;

// Composes the map key, for example "window" and "minimize" give "plugin:window|minimize". Lookups
// compare the whole key exactly.
std::string full_name(std::string_view module, std::string_view command)
{
    return "plugin:" + std::string(module) + "|" + std::string(command);
}

// Adds one entry for one window and never merges it with earlier ones, so a command's entries
// stand in the order of the calls. That order matters because find_grant stops at the first match.
// The execution context keeps its Local default.
void grant(CommandPermissions& permissions, std::string_view module, std::string_view command, std::string_view window,
    std::optional<std::uint64_t> scope_id = std::nullopt)
{
    CommandGrant entry;
    entry.window_labels.emplace_back(window);
    entry.scope_id = scope_id;
    // Indexing creates an empty list the first time a command is granted and reuses it afterwards.
    permissions.grants[full_name(module, command)].push_back(std::move(entry));
}

}

// The result holds entries per command, not per window: "plugin:window|title" gets two, main then
// recorder-bar, while "plugin:window|minimize" gets one for recorder-bar alone, so the main window
// is refused it.
CommandPermissions build_command_permissions()
{
    CommandPermissions permissions;

    // Both windows hold the core default set; the main window's grants are resolved first.
    for (auto window : { main_window, recorder_bar }) {
        for (auto const& [module, commands] : core_default_set) {
            for (auto command : commands)
                grant(permissions, module, command, window);
        }
    }

    grant(permissions, "deep-link", "get_current", main_window);
    // The dialog module's default set reaches the main window through two grants; the second entry
    // changes nothing but is kept as resolved.
    for (int held = 0; held < 2; ++held) {
        for (auto command : { "message", "open", "save" })
            grant(permissions, "dialog", command, main_window);
    }
    // Reading and writing carry separate scopes. The "open" command below takes the write scope,
    // so scope_for returns the write folders for it and not the recordings folder or the picture
    // and sound patterns.
    grant(permissions, "fs", "read_file", main_window, read_scope_id);
    for (auto command : { "open", "write", "write_file" })
        grant(permissions, "fs", command, main_window, write_scope_id);
    for (auto command : notification_commands)
        grant(permissions, "notification", command, main_window);
    grant(permissions, "process", "restart", main_window);
    for (auto command : { "check", "download", "install", "download_and_install" })
        grant(permissions, "updater", command, main_window);

    // The recorder bar moves, resizes and minimises itself.
    for (auto command : { "minimize", "set_size", "start_dragging" })
        grant(permissions, "window", command, recorder_bar);

    permissions.scopes[read_scope_id] = ScopeRecord {
        .allow = { "$APPLOCALDATA/recordings/*", "$DOCUMENT/Zarn/*", "$DOCUMENT/**/*.wav", "$HOME/**/*.wav",
            "$DOCUMENT/**/*.png", "$HOME/**/*.png" },
        .deny = {},
    };
    permissions.scopes[write_scope_id] = ScopeRecord {
        .allow = { "$DOCUMENT/**", "$DOWNLOAD/**", "$DESKTOP/**" },
        .deny = {},
    };
    return permissions;
}

CommandPermissions const& command_permissions()
{
    // A local static is initialised once even when several threads make the first call together,
    // and the returned reference stays valid until the process tears down its statics.
    static const CommandPermissions permissions = build_command_permissions();
    return permissions;
}

namespace {

// Returns the first local entry naming the window, or null. For recorder-bar and
// "plugin:window|title" it passes over the main window's entry and returns the second. The pointer
// leads into the map, so it holds only while the tables exist and that command's list is
// unchanged.
CommandGrant const* find_grant(
    CommandPermissions const& permissions, std::string_view command, std::string_view window_label)
{
    // The map's transparent comparator lets the view be looked up without making a string.
    auto found = permissions.grants.find(command);
    if (found == permissions.grants.end())
        return nullptr;
    for (auto const& entry : found->second) {
        if (entry.context == ExecutionContext::Local
            && std::ranges::find(entry.window_labels, window_label) != entry.window_labels.end())
            return &entry;
    }
    return nullptr;
}

}

bool CommandPermissions::allows(std::string_view command, std::string_view window_label) const
{
    return find_grant(*this, command, window_label) != nullptr;
}

ScopeRecord const* CommandPermissions::scope_for(std::string_view command, std::string_view window_label) const
{
    auto const* entry = find_grant(*this, command, window_label);
    // Null covers both a missing grant and a grant without a scope, so a caller that must tell
    // them apart has to ask allows as well.
    if (!entry || !entry->scope_id)
        return nullptr;
    auto found = scopes.find(*entry->scope_id);
    return found == scopes.end() ? nullptr : &found->second;
}

bool is_command_allowed(std::string_view command, std::string_view window_label)
{
    return command_permissions().allows(command, window_label);
}

std::string command_not_allowed_text(std::string_view command)
{
    // The name goes in as given, so a full name yields "Command plugin:fs|open not allowed by
    // ACL".
    return "Command " + std::string(command) + " not allowed by ACL";
}

}
