/*
 * Binds the page's small shell commands to the NativeUi and the device functions. Each body runs
 * to its end within the call and replies with null, a value or an error text. The closures share
 * one services record, so state such as the pending manual start lives in the NativeUi and carries
 * over from one command to the next.
 */
#include "desktop/commands/window_commands.h"

#include "common/json/json_value.h"
#include "common/try.h"
#include "desktop/app/main_window.h"
#include "desktop/dispatcher/command_args.h"
#include "desktop/tray/tray_model.h"
#include "platform/notifications/notifications.h"

namespace zarn::desktop {

namespace {

using common::json::Value;
using Services = std::shared_ptr<const ShellWindowCommandServices>;

CommandResult null_reply()
{
    return Value();
}

CommandResult update_tray_body(Services const& services, CommandRequest& request)
{
    // The model is parsed completely before the tray is touched, so a malformed one returns an
    // argument error and leaves the tray as it was.
    auto model = parse_tray_model(request.args.get<Value>("model"));
    if (!model)
        return std::unexpected(argument_error("model", request.command, model.error()));
    update_tray(*services->ui, *model);
    return null_reply();
}

CommandResult notify_body(Services const& services, CommandRequest& request)
{
    // The shell is looked up on each call because it may not be attached yet; the null test must
    // precede any use of it.
    auto* shell = services->ui->shell();
    if (shell == nullptr)
        return null_reply();
    // The empty callback drops the delivery result, so the page gets null whether or not the
    // notification was shown.
    shell->notifications().send(
        platform::notifications::Notification {
            .application_name = services->ui->settings().notification_app_name,
            .title = request.args.get<std::string>("title"),
            .body = request.args.get<std::string>("body"),
        },
        [](std::expected<void, std::string>) {});
    return null_reply();
}

}

std::expected<void, std::string> register_shell_window_commands(CommandBodies& bodies, Services services)
{
    TRY(bodies.set_sync(
        "update_tray", [services](CommandRequest& request) { return update_tray_body(services, request); }));
    // A missing title is passed on as nullopt, which keeps it distinct from an empty string.
    TRY(bodies.set_sync("set_tray_title", [services](CommandRequest& request) -> CommandResult {
        auto const* title = request.args.find<std::string>("title");
        apply_tray_title(*services->ui, title != nullptr ? std::optional<std::string>(*title) : std::nullopt);
        return null_reply();
    }));
    // Only false has an effect here: it hides the recorder bar. True changes nothing and gets the
    // same null reply.
    TRY(bodies.set_sync("set_authenticated", [services](CommandRequest& request) -> CommandResult {
        if (!request.args.get<bool>("authed"))
            hide_recorder_bar(*services->ui);
        return null_reply();
    }));
    // The fallback is optional and goes to device_id as nullopt when missing. A failure there is
    // returned to the page as the command's error.
    TRY(bodies.set_sync("device_id", [services](CommandRequest& request) -> CommandResult {
        auto const* fallback = request.args.find<std::string>("fallback");
        auto identifier = device_id(
            services->data_folders, fallback != nullptr ? std::optional<std::string>(*fallback) : std::nullopt);
        if (!identifier)
            return std::unexpected(std::move(identifier).error());
        return Value(std::move(*identifier));
    }));
    TRY(bodies.set_sync(
        "device_info", [services](CommandRequest&) -> CommandResult { return device_info(services->host_name); }));
    TRY(bodies.set_sync("notify", [services](CommandRequest& request) { return notify_body(services, request); }));
    // The window is hidden only if the shell has it, and the outcome of hiding is discarded, so
    // the reply is null in every case.
    TRY(bodies.set_sync("hide_window_to_tray", [services](CommandRequest&) -> CommandResult {
        if (auto* shell = services->ui->shell(); shell != nullptr && shell->has_window(main_window_label))
            (void)shell->hide_window(main_window_label);
        return null_reply();
    }));
    TRY(bodies.set_sync("recorder_request_manual_start", [services](CommandRequest&) -> CommandResult {
        emit_manual_start_request(*services->ui);
        return null_reply();
    }));
    // The other half of the handshake: it replies with what take() returns from the NativeUi's
    // pending record, so a page can ask for a request instead of relying on having heard the
    // event.
    TRY(bodies.set_sync("recorder_take_manual_start",
        [services](CommandRequest&) -> CommandResult { return Value(services->ui->manual_start_pending().take()); }));
    TRY(bodies.set_sync("recorder_bar_hide", [services](CommandRequest&) -> CommandResult {
        hide_recorder_bar(*services->ui);
        return null_reply();
    }));
    // Linux installs come from packages: the page offers the download page instead of installing.
    TRY(bodies.set_sync("update_in_place_supported", [](CommandRequest&) -> CommandResult { return Value(false); }));
    return {};
}

}
