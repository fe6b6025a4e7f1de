/*
 * Carries a request from a command's task to the UI thread and brings the answer back. The three
 * public functions each wrap their work in a callable and pass it to on_ui_thread, which posts it
 * to the shell, checks there that the calling window exists, and suspends the task until a
 * one-shot channel delivers a value or an error. The shell is held by reference throughout, so it
 * must outlive the posted work.
 */
#include "desktop/brand/brand_window_dialogs.h"

#include <memory>

#include "common/async/one_shot.h"

namespace zarn::desktop {

namespace {

template <typename T>
using Answer = std::expected<T, std::string>;

// Runs `show` on the UI thread once the calling window is known to exist; `show` gets a callback
// that delivers the answer. The answer reaches the waiting task through a one-shot channel.
template <typename T, typename Show>
boost::asio::awaitable<Answer<T>> on_ui_thread(platform::shell::Shell& shell, std::string label, Show show)
{
    // The sender is shared because both the posted work and the dialog's callback need it. The
    // callback's copy keeps the channel open after the work has returned, while the dialog is
    // still showing.
    auto channel = common::async::make_one_shot<Answer<T>>();
    auto sender = std::make_shared<decltype(channel.sender)>(std::move(channel.sender));
    auto work = [&shell, label = std::move(label), sender, show = std::move(show)]() mutable {
        // Checked inside the posted work, directly before the dialog is shown, so the window is
        // looked up on the UI thread and not at the time of the command.
        if (!shell.has_window(label)) {
            sender->send(std::unexpected(std::string(not_a_webview_window)));
            return;
        }
        show([sender](T value) { sender->send(Answer<T>(std::move(value))); });
    };
    shell.post(std::move(work));
    // Suspends the task without occupying a thread. A failed receive means the channel ended
    // without an answer, unlike a missing window, which arrives as an answer holding an error.
    auto received = co_await channel.receiver.receive();
    if (!received)
        co_return std::unexpected(std::string("the dialog was closed with the program"));
    co_return std::move(*received);
}

// Stands in for void, since the callback must be given a value to deliver.
struct Nothing { };

}

boost::asio::awaitable<std::expected<void, std::string>> check_calling_window(
    platform::shell::Shell& shell, std::string label)
{
    // Answers at once without showing anything, which leaves the window check as the only thing
    // that can refuse.
    auto show = [](std::function<void(Nothing)> done) { done(Nothing {}); };
    auto checked = co_await on_ui_thread<Nothing>(shell, std::move(label), std::move(show));
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    co_return std::expected<void, std::string> {};
}

boost::asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> show_open_dialog_from_task(
    platform::shell::Shell& shell, platform::dialogs::FileDialogOptions options)
{
    // Copied out before the options are moved into the callable below. Without a parent label the
    // empty text is looked up as the window's name.
    auto label = options.parent_label.value_or(std::string());
    auto show = [&shell, options = std::move(options)](std::function<void(std::vector<std::filesystem::path>)> done) {
        shell.dialogs().show_open(
            options, [done = std::move(done)](std::vector<std::filesystem::path> paths) { done(std::move(paths)); });
    };
    co_return co_await on_ui_thread<std::vector<std::filesystem::path>>(shell, std::move(label), std::move(show));
}

boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> show_save_dialog_from_task(
    platform::shell::Shell& shell, platform::dialogs::FileDialogOptions options)
{
    auto label = options.parent_label.value_or(std::string());
    // A cancelled dialog delivers an empty optional, which is a successful answer and not an
    // error.
    auto show = [&shell, options = std::move(options)](std::function<void(std::optional<std::filesystem::path>)> done) {
        shell.dialogs().show_save(
            options, [done = std::move(done)](std::optional<std::filesystem::path> path) { done(std::move(path)); });
    };
    co_return co_await on_ui_thread<std::optional<std::filesystem::path>>(shell, std::move(label), std::move(show));
}

}
