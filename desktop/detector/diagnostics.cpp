/*
 * Logs a line for a pass in which the microphone is in use and some visible window's executable
 * name or title contains a meeting keyword. pass() lists the windows, filters them with
 * diagnostics_keyword_hit and puts each hit through redacted() before it reaches debug_log_. The
 * microphone probe and the window list are held by reference and must outlive the object.
 */
#include "desktop/detector/diagnostics.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/text/utf8.h"
#include "desktop/detector/window_scan.h"
#include "platform/audio/microphone_use.h"
#include "platform/windows/window_list.h"

namespace zarn::desktop::detector {

namespace {

constexpr std::array<std::string_view, 10> keywords = {
    "teams",
    "meet",
    "zoom",
    "webex",
    "jitsi",
    "google.com",
    "lobby",
    "waiting",
    "call",
    "meeting",
};

}

bool diagnostics_keyword_hit(std::string_view exe, std::string_view title)
{
    // The space stops a keyword from matching across the seam: "xca" and "ll" do not make "call".
    // Matches are substrings, so the title "Recall" is a hit.
    std::string const text = unicode_lower(exe) + " " + unicode_lower(title);
    for (auto keyword : keywords)
        if (text.find(keyword) != std::string::npos)
            return true;
    return false;
}

std::string redacted(std::string_view text)
{
    std::size_t count = 0;
    // The second value of next_code_point is the byte length to take off, so a two-byte "é" counts
    // once.
    for (std::string_view rest = text; !rest.empty(); ++count)
        rest.remove_prefix(common::text::next_code_point(rest).second);
    return fmt::format("<redacted:{}>", count);
}

DetectorDiagnostics::DetectorDiagnostics(platform::audio::MicrophoneUseProbe& microphone,
    platform::windows::WindowList& windows, std::function<void(std::string_view)> debug_log)
    : microphone_(microphone)
    , windows_(windows)
    , debug_log_(std::move(debug_log))
{
}

void DetectorDiagnostics::write_banner()
{
    debug_log_(diagnostics_banner);
}

void DetectorDiagnostics::pass()
{
    if (!microphone_.poll().any)
        return;
    std::vector<std::string> hits;
    // One count covers name, separator and title: "zoom" and "Zoom" give 4 + 3 + 4, so
    // "<redacted:11>".
    for (auto const& window : list_visible_windows(windows_))
        if (diagnostics_keyword_hit(window.exe, window.title))
            hits.push_back(redacted(fmt::format("{} | {}", window.exe, window.title)));
    if (hits.empty())
        return;
    auto const use = microphone_.poll();
    debug_log_(fmt::format(
        "lobby-probe mic capture: any={} other={} windows=[{}]", use.any, use.other, fmt::join(hits, " ;; ")));
    // The counter grows only on passes with hits, so this is tried on the 1st, 4th, 7th such pass
    // and so on until the line is written.
    if (probe_count_ % 3 == 0 && !permission_line_written_) {
        for (auto const& window : list_visible_windows(windows_)) {
            if (!match_meeting_platform(window.exe, window.title))
                continue;
            if (window.pid) {
                debug_log_("lobby-ax SKIPPED: UI inspection permission not granted");
                permission_line_written_ = true;
            }
            break;
        }
    }
    ++probe_count_;
}

}
