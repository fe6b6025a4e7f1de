// The tray's images, drawn in code (RGBA, anti-aliased): the 16 x 16 tray icons (a white pin glyph;
// with a red dot at its top right while recording; with a red badge at its bottom right while a
// recording waits to be linked) and the 36 x 36 menu icons (the grey "upcoming" calendar and
// "people" outlines, and a camera on the colour of each known meeting platform).
//
// The images are made once and shared; any thread.
#pragma once

#include <memory>
#include <string_view>

#include "platform/tray/tray.h"

namespace zarn::desktop {

enum class TrayIconKind { Idle, Recording, Link };

inline constexpr int tray_icon_size = 16;
inline constexpr int tray_menu_icon_size = 36;

platform::shell::TrayImage const& tray_icon(TrayIconKind kind);

std::shared_ptr<platform::shell::TrayImage const> upcoming_header_icon();
std::shared_ptr<platform::shell::TrayImage const> people_header_icon();
// The join icon of "teams", "zoom" or "meet" (exactly those texts); null for any other platform.
std::shared_ptr<platform::shell::TrayImage const> join_icon(std::string_view platform);

}
