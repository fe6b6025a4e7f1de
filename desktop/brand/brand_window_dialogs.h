// The file dialogs of the bridge's commands, shown over the calling window from a command's task.
// The dialog itself runs on the UI thread (the work is posted to the shell); the task waits for
// the answer without blocking the UI thread.
//
// The calling window must be a web-view window: in this shell every window holds exactly one web
// view, labelled as the window, so the check fails only when the calling window no longer exists:
// "current webview is not a WebviewWindow". Threads: from any task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/dialogs.h"
#include "platform/shell/shell.h"

namespace zarn::desktop {

inline constexpr std::string_view not_a_webview_window = "current webview is not a WebviewWindow";

// Whether `label` names a window of the shell (checked on the UI thread).
boost::asio::awaitable<std::expected<void, std::string>> check_calling_window(
    platform::shell::Shell& shell, std::string label);

// The chosen paths (empty: cancelled), or the calling-window error. options.parent_label names the
// calling window.
boost::asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> show_open_dialog_from_task(
    platform::shell::Shell& shell, platform::dialogs::FileDialogOptions options);
// The chosen path (none: cancelled), or the calling-window error.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> show_save_dialog_from_task(
    platform::shell::Shell& shell, platform::dialogs::FileDialogOptions options);

}
