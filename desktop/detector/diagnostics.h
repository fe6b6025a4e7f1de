// What the detector sees of likely meeting windows, written to the debug log every 1.5 s while the
// microphone is in use, for diagnosing detection on a user's machine. Window titles and executable
// names never reach the log, only their lengths ("<redacted:25>").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zarn::platform::audio {
class MicrophoneUseProbe;
}
namespace zarn::platform::windows {
class WindowList;
}

namespace zarn::desktop::detector {

inline constexpr std::string_view diagnostics_banner = "──────── detector diagnostics session start ────────";

// One pass of the diagnostics thread at a time; holds the pass counter and the once-per-run flag of
// the permission line. One thread.
class DetectorDiagnostics {
public:
    DetectorDiagnostics(platform::audio::MicrophoneUseProbe& microphone, platform::windows::WindowList& windows,
        std::function<void(std::string_view)> debug_log);

    void write_banner();
    void pass();

private:
    platform::audio::MicrophoneUseProbe& microphone_;
    platform::windows::WindowList& windows_;
    std::function<void(std::string_view)> debug_log_;
    std::uint64_t probe_count_ = 0;
    bool permission_line_written_ = false;
};

// "exe title" lower-cased holds one of the diagnostics keywords.
bool diagnostics_keyword_hit(std::string_view exe, std::string_view title);

// "<redacted:N>" with N the number of code points of `text`.
std::string redacted(std::string_view text);

}
