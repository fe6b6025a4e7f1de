/*
 * Links the recorder bar window to the native interface: it supplies the branded title, brings the
 * calls to the UI thread and carries out a manual recording start. Functions that need the shell
 * do nothing until one is attached. Posted work refers to the NativeUi object, which must outlive
 * it.
 */
#include "desktop/recorder_bar/recorder_bar_ui.h"

#include "common/json/json_value.h"
#include "desktop/recorder_bar/recorder_bar.h"
#include "platform/notifications/notifications.h"

namespace zarn::desktop {

namespace {

using common::json::Value;

void emit_ignoring_errors(NativeUi& ui, std::string_view event, Value const& payload)
{
    if (auto* shell = ui.shell())
        (void)shell->emit(event, payload);
}

}

std::string recorder_bar_title(NativeUi const& ui)
{
    return replace_placeholder(ui.settings().text("native.recorder.title"), "{brand}", ui.settings().brand_short_name);
}

void show_recorder_bar(NativeUi& ui)
{
    if (auto* shell = ui.shell())
        show_recorder_bar(*shell, recorder_bar_title(ui));
}

// Posts even when called on the UI thread, unlike hide_recorder_bar, so the caller continues
// before the bar is built.
void spawn_recorder_bar_thread(NativeUi& ui)
{
    if (auto* shell = ui.shell())
        shell->post([&ui] { show_recorder_bar(ui); });
}

void hide_recorder_bar(NativeUi& ui)
{
    ui.run_on_ui([&ui] {
        if (auto* shell = ui.shell())
            hide_recorder_bar(*shell);
    });
}

void emit_manual_start_request(NativeUi& ui)
{
    auto* shell = ui.shell();
    if (shell == nullptr)
        return;
    auto const& hooks = ui.settings().recording;
    // A missing hook counts as not blocked.
    if (auto reason = hooks.recording_blocked_reason ? hooks.recording_blocked_reason() : std::nullopt) {
        shell->notifications().send(
            platform::notifications::Notification {
                .application_name = ui.settings().notification_app_name,
                .title = ui.settings().brand_short_name,
                .body = std::move(*reason),
            },
            [](std::expected<void, std::string>) {});
        return;
    }
    spawn_recorder_bar_thread(ui);
    // Set before the event is emitted, so a page that reacts to the event finds the flag, and a
    // page still to be built can take it after missing the event.
    ui.manual_start_pending().request();
    emit_ignoring_errors(ui, "recorder:manual-start", Value());
}

}
