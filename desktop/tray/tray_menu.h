// The tray menu as a pure function of the model the web interface sends: which entries, in which
// order, with which ids, texts, states and icons; and which tray icon the model calls for. Nothing
// here touches the tray itself (tray_ui.h does).
//
// Entry ids are fixed strings; the day's meetings and people carry their 0-based position:
// "tray.upcoming.{i}", "tray.attendee.{i}".
#pragma once

#include <string_view>

#include "desktop/native_texts/native_texts.h"
#include "desktop/tray/tray_icons.h"
#include "desktop/tray/tray_model.h"
#include "platform/tray/tray.h"

namespace zarn::desktop {

// The whole menu for `model`. Native texts come from `text`, with "{brand}" replaced by
// `brand_short_name`; the model's own texts are used verbatim. An empty model gives the three fixed
// entries: check for updates, show/hide, quit.
platform::shell::TrayMenu build_tray_menu(
    TrayModel const& model, NativeTextLookup const& text, std::string_view brand_short_name);

// Recording wins over a pending link, which wins over idle.
TrayIconKind tray_icon_for(TrayModel const& model);

}
