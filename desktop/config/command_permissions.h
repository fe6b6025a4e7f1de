// Which shell-module commands ("plugin:<module>|<command>") each window may call, and the path
// scopes that bound the granted file commands. The tables are constants of the build: made once,
// handed to the shell, never changed, so any thread may read them.
//
// The program's own commands (plain names such as "device_id") are not in the tables and never
// checked: both windows may call every one of them. The shell consults the tables only for shell
// commands; a command the tables do not grant to the calling window is refused with
// "Command <name> not allowed by ACL" before its module sees it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::desktop::config {

enum class ExecutionContext { Local, Remote };

// One grant of a command: the windows it applies to and, for a bounded command, its scope.
struct CommandGrant {
    // Window labels, exact ("main", "recorder-bar").
    std::vector<std::string> window_labels;
    // Empty in every grant of this build.
    std::vector<std::string> webview_labels;
    // Pages the shell serves itself; no remote address is granted anything.
    ExecutionContext context = ExecutionContext::Local;
    std::optional<std::uint64_t> scope_id;
};

// The allow and deny path patterns of a bounded file command (path_scope.h matches them).
struct ScopeRecord {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct CommandPermissions {
    // By full command name; a command granted to both windows has the main window's entry first.
    std::map<std::string, std::vector<CommandGrant>, std::less<>> grants;
    // By scope id, numbered from 1.
    std::map<std::uint64_t, ScopeRecord> scopes;
    // Whether the application declares permissions for its own commands; false, so its own
    // commands are not subject to the tables.
    bool app_commands_declared = false;

    // Whether `window_label` may call the shell command `command`.
    bool allows(std::string_view command, std::string_view window_label) const;

    // The scope that bounds `command` for `window_label`, or null when its grant carries none (or
    // there is no grant).
    ScopeRecord const* scope_for(std::string_view command, std::string_view window_label) const;
};

// The tables of this build.
CommandPermissions build_command_permissions();

// The same, made once per process.
CommandPermissions const& command_permissions();

// Whether `window_label` may call the shell command `command` under this build's tables; fits the
// shell's CommandAccessCheck as it is.
bool is_command_allowed(std::string_view command, std::string_view window_label);

// The error text of a refused shell command.
std::string command_not_allowed_text(std::string_view command);

}
