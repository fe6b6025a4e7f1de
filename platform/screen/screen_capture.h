// Capturing the primary display into a PNG file: the screenshots taken during a recording and the
// screen the cloud's screenshot tool asks for.
//
// ScreenCapture is the seam: start-up passes the X11 one (screen_capture_x11.h), tests of the code
// that takes screenshots pass the fake (screen_capture_fake.h).
//
// Error texts are the system's own, shared with the other platform builds so that the web
// interface sees one set of messages:
//   "GetDC(screen) failed"             the display cannot be reached
//   "primary display has zero size"    the display reports a width or height of 0
//   "BitBlt: {}"                       copying the screen's pixels failed (the display's error)
//   "GetDIBits returned no data"       the copy came back without pixels we can read
//   "screenshot buffer size mismatch"  the copy holds fewer bytes than its size needs
//   "save png: {}"                     encoding or writing the file failed
//
// Thread rules: capture_png() blocks (a whole-screen copy and a PNG encoding); call it from a
// blocking-pool thread, never from the UI thread. Implementations may be called from several
// threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zarn::platform::screen {

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Captures the whole primary display and writes it to `path` as an 8-bit RGB PNG (rows top to
    // bottom, no alpha), creating the file with mode 0600; a file already at `path` is an error.
    // A failure may leave a partly written file.
    virtual std::expected<void, std::string> capture_png(std::filesystem::path const& path) = 0;
};

}
