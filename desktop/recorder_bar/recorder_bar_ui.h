// The recorder bar's part of the native user interface (native_ui.h): the bar window
// (recorder_bar.h) with the product's title, and the manual start that shows it. Threads: as marked
// per function; "any thread" runs the work at once on the UI thread and posts it there from any
// other thread.
#pragma once

#include <string>

#include "desktop/native_ui/native_ui.h"

namespace zarn::desktop {

// The bar's title: "native.recorder.title" with the brand.
std::string recorder_bar_title(NativeUi const& ui);
// Builds, places and shows the bar unless it exists. UI thread.
void show_recorder_bar(NativeUi& ui);
// Shows the bar from any thread without waiting: the work goes to the UI thread, where the check
// for an existing bar and the build happen in one step, so requests that race build one bar.
void spawn_recorder_bar_thread(NativeUi& ui);
// Closes the bar when it exists. Any thread.
void hide_recorder_bar(NativeUi& ui);
// A manual recording start: when recording is blocked, a notification with the reason and nothing
// else; otherwise the bar is shown, the pending flag set and "recorder:manual-start" emitted. UI
// thread.
void emit_manual_start_request(NativeUi& ui);

}
