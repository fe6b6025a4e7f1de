/*
 * Pins the table that decides which window may call which plugin command, so a grant that is
 * added, dropped or moved to another window fails a test. The first test counts commands by
 * window, the second asks about single pairs of command and window, and the third follows granted
 * file commands to the path scopes they carry. A deliberate change to the grants can therefore
 * need new totals as well as new cases.
 */
#include "desktop/config/command_permissions.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/page_transport/asset.h"

namespace zarn::desktop::config {
namespace {

constexpr std::string_view main_window = "main";
constexpr std::string_view bar = "recorder-bar";

// Flattens a command's grants into window labels, checking on the way that each grant names
// exactly one window, no webview and the local context. Order and duplicates are kept, so callers
// can tell two grants for one window from a single grant.
std::vector<std::string> labels_of(std::vector<CommandGrant> const& grants)
{
    std::vector<std::string> labels;
    for (auto const& grant : grants) {
        EXPECT_EQ(grant.window_labels.size(), 1u);
        EXPECT_TRUE(grant.webview_labels.empty());
        EXPECT_EQ(grant.context, ExecutionContext::Local);
        labels.insert(labels.end(), grant.window_labels.begin(), grant.window_labels.end());
    }
    return labels;
}

TEST(ConfigCommandPermissions, GrantTableShape)
{
    auto const& permissions = command_permissions();
    EXPECT_EQ(permissions.grants.size(), 124u);
    EXPECT_FALSE(permissions.app_commands_declared);

    int both = 0;
    int main_only = 0;
    int bar_only = 0;
    for (auto const& [command, grants] : permissions.grants) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(command.starts_with("plugin:"));
        auto labels = labels_of(grants);
        bool main_holds = std::ranges::count(labels, main_window) > 0;
        bool bar_holds = std::ranges::count(labels, bar) > 0;
        if (main_holds && bar_holds) {
            ++both;
            // A shared command must have one grant per window, main first. A repeated grant or the
            // reverse order fails here, although the command would still count towards both.
            EXPECT_EQ(labels, (std::vector<std::string> { "main", "recorder-bar" }));
        } else if (main_holds) {
            ++main_only;
        } else if (bar_holds) {
            ++bar_only;
        }
    }
    // The groups add up to the table size, 92 + 29 + 3 = 124, so no command is left without either
    // window.
    EXPECT_EQ(both, 92);
    EXPECT_EQ(main_only, 29);
    EXPECT_EQ(bar_only, 3);

    // The dialog commands reach the main window through two grants.
    for (char const* command : { "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save" })
        EXPECT_EQ(labels_of(permissions.grants.at(command)), (std::vector<std::string> { "main", "main" })) << command;
}

TEST(ConfigCommandPermissions, WhoMayCallWhat)
{
    struct Case {
        std::string_view command;
        std::string_view window;
        bool allowed;
    };
    // Names must match exactly: "Main", an empty label and a command with a trailing space are all
    // refused. Neither window's rights contain the other's, as set_size is allowed from the bar
    // but refused from main, and read_file the other way round.
    const Case cases[] = {
        { "plugin:event|listen", main_window, true },
        { "plugin:event|listen", bar, true },
        { "plugin:app|version", bar, true },
        { "plugin:window|title", bar, true },
        { "plugin:path|join", main_window, true },
        { "plugin:window|internal_toggle_maximize", main_window, true },
        { "plugin:fs|read_file", main_window, true },
        { "plugin:fs|write_file", main_window, true },
        { "plugin:dialog|open", main_window, true },
        { "plugin:notification|notify", main_window, true },
        { "plugin:process|restart", main_window, true },
        { "plugin:updater|download_and_install", main_window, true },
        { "plugin:deep-link|get_current", main_window, true },
        { "plugin:window|set_size", bar, true },
        { "plugin:window|minimize", bar, true },
        { "plugin:window|start_dragging", bar, true },
        // Refused:
        { "plugin:fs|read_file", bar, false },
        { "plugin:dialog|open", bar, false },
        { "plugin:notification|notify", bar, false },
        { "plugin:updater|check", bar, false },
        { "plugin:window|set_size", main_window, false },
        { "plugin:window|minimize", main_window, false },
        { "plugin:window|start_dragging", main_window, false },
        { "plugin:window|close", main_window, false },
        { "plugin:window|hide", bar, false },
        { "plugin:fs|read", main_window, false },
        { "plugin:fs|seek", main_window, false },
        { "plugin:fs|fstat", main_window, false },
        { "plugin:fs|ftruncate", main_window, false },
        { "plugin:opener|open_url", main_window, false },
        { "plugin:opener|open_url", bar, false },
        { "plugin:process|exit", main_window, false },
        { "plugin:event|listen", "settings", false },
        { "plugin:event|listen", "", false },
        { "plugin:event|listen", "Main", false },
        { "plugin:event|listen ", main_window, false },
        // Own commands are never looked up here; the table does not hold them.
        { "recorder_bar_hide", bar, false },
    };
    // What the shell is handed.
    const platform::shell::CommandAccessCheck check = is_command_allowed;
    // Each case is asked of the check function and of a table built here, so the two routes cannot
    // drift apart unnoticed.
    auto const fresh = build_command_permissions();
    for (auto const& c : cases) {
        EXPECT_EQ(check(c.command, c.window), c.allowed) << c.command << " from " << c.window;
        EXPECT_EQ(fresh.allows(c.command, c.window), c.allowed) << c.command << " from " << c.window;
    }
}

TEST(ConfigCommandPermissions, ScopesOfTheFileCommands)
{
    auto const& permissions = command_permissions();
    ASSERT_EQ(permissions.scopes.size(), 2u);

    auto const* read_scope = permissions.scope_for("plugin:fs|read_file", main_window);
    ASSERT_NE(read_scope, nullptr);
    // Compares addresses: scope_for points at the table's own record, not at a copy. Scope keys
    // start at 1, so the two records are 1 and 2.
    EXPECT_EQ(read_scope, &permissions.scopes.at(1));
    EXPECT_EQ(read_scope->allow,
        (std::vector<std::string> { "$APPLOCALDATA/recordings/*", "$DOCUMENT/Zarn/*", "$DOCUMENT/**/*.wav",
            "$HOME/**/*.wav", "$DOCUMENT/**/*.png", "$HOME/**/*.png" }));
    EXPECT_TRUE(read_scope->deny.empty());

    for (char const* command : { "plugin:fs|open", "plugin:fs|write", "plugin:fs|write_file" }) {
        auto const* write_scope = permissions.scope_for(command, main_window);
        ASSERT_NE(write_scope, nullptr) << command;
        EXPECT_EQ(write_scope, &permissions.scopes.at(2));
    }
    EXPECT_EQ(
        permissions.scopes.at(2).allow, (std::vector<std::string> { "$DOCUMENT/**", "$DOWNLOAD/**", "$DESKTOP/**" }));

    // Null has two causes here: the bar has no grant for read_file, while main may call
    // dialog|open but gets no path scope with it. A null scope alone does not mean that the
    // command is refused.
    EXPECT_EQ(permissions.scope_for("plugin:fs|read_file", bar), nullptr);
    EXPECT_EQ(permissions.scope_for("plugin:dialog|open", main_window), nullptr);
    EXPECT_EQ(command_not_allowed_text("plugin:fs|read_file"), "Command plugin:fs|read_file not allowed by ACL");
}

}
}
