// The primary display of an X11 server, read with XGetImage from the root window of the default
// screen and written with the PNG writer.
//
// Each capture opens its own connection to the display and closes it afterwards, so that no Xlib
// state is shared with the toolkit's connection or between threads. An X error on our connection
// is caught by a process-wide error handler that this file installs once and that hands errors of
// every other connection on to the handler installed before it (GDK's, or Xlib's default).
//
// The default screen's root window spans every monitor the server drives, and other monitors can
// show private content; so the capture copies only the primary output's part of it, as XRandR
// places that output's CRTC. Without XRandR, without a primary output or with the primary output
// switched off, the whole root window is the display.
//
// Thread rules: as ScreenCapture; the object holds only the display name.
#pragma once

#include <optional>
#include <string>

#include "platform/screen/screen_capture.h"

namespace zarn::platform::screen {

struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(ScreenArea const&, ScreenArea const&) = default;
};

// The area a capture copies: `primary_crtc` (the primary output's CRTC) clipped to the root window
// of `root_width` × `root_height`; the whole root when there is no primary CRTC or nothing of it
// lies on the root. Pure function.
ScreenArea primary_capture_area(int root_width, int root_height, std::optional<ScreenArea> const& primary_crtc);

class ScreenCaptureX11 final : public ScreenCapture {
public:
    // `display_name` as XOpenDisplay takes it (":1"); absent: the DISPLAY environment variable.
    explicit ScreenCaptureX11(std::optional<std::string> display_name = std::nullopt);

    std::expected<void, std::string> capture_png(std::filesystem::path const& path) override;

private:
    std::optional<std::string> display_name_;
};

// A capture of DISPLAY's primary screen, for callers that hold no ScreenCapture.
std::expected<void, std::string> capture_screen_png(std::filesystem::path const& path);

}
