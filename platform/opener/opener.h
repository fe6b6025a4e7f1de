// The opener: hands a URL or a local path to the desktop's default application for it, and opens
// the desktop's microphone settings. Start-up creates the xdg-open opener (opener_xdg.h) and
// passes it down; tests use the fake (opener_fake.h) or the xdg-open opener with a fake program.
//
// What may be opened is the caller's decision (the open commands check URLs and paths); the
// opener passes the text on unchanged, as one argument, never through a shell.
//
// Thread rules: every method may be called from any thread, also at once. Calls block for up to
// the opener's wait limit (a child process), so async code runs them on the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zarn::platform::opener {

class Opener {
public:
    virtual ~Opener() = default;

    // Opens `target` with its default application. Errors: "open {target}: {cause}".
    virtual std::expected<void, std::string> open(std::string_view target) = 0;

    // Opens the desktop's sound-input (microphone) settings. Errors: "open microphone settings: {cause}".
    virtual std::expected<void, std::string> open_microphone_settings() = 0;
};

}
