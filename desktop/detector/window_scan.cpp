/*
 * Turns the microphone state and the open windows into one meeting snapshot. The microphone is
 * polled first, and the windows are listed only when it is in use. Titles are cleaned before the
 * platform rules see them, because one rule tests how a title begins. The first window that
 * satisfies a rule ends the scan, so the order of the window list decides between two open
 * meetings.
 */
#include "desktop/detector/window_scan.h"

#include <array>

#include <glib.h>

#include "common/json/json_value.h"
#include "common/text/utf8.h"
#include "platform/audio/microphone_use.h"
#include "platform/windows/window_list.h"

namespace zarn::desktop::detector {

namespace {

constexpr std::array<char32_t, 8> title_markers
    = { 0x1F507, 0x1F508, 0x1F509, 0x1F50A, 0x1F534, 0x25CF, 0x1F3A5, 0x1F4F9 };

bool is_title_marker(char32_t c)
{
    for (auto marker : title_markers)
        if (marker == c)
            return true;
    return false;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

}

common::json::Value serialize_meeting_event(MeetingEvent const& event)
{
    common::json::Value out = common::json::Value::object();
    out["active"] = event.active;
    // Both branches are built as Value so that an absent platform becomes JSON null.
    out["platform"] = event.platform ? common::json::Value(*event.platform) : common::json::Value(nullptr);
    out["title"] = event.title ? common::json::Value(*event.title) : common::json::Value(nullptr);
    return out;
}

std::string unicode_lower(std::string_view text)
{
    // g_utf8_strdown requires valid UTF-8, and window or process names need not be.
    std::string const valid = common::text::utf8_lossy(text);
    gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string out = lowered != nullptr ? std::string(lowered) : valid;
    // The lowered text belongs to GLib's allocator, so it is copied above and released here;
    // g_free accepts null.
    g_free(lowered);
    return out;
}

std::string clean_window_title(std::string_view raw_title)
{
    std::string kept;
    kept.reserve(raw_title.size());
    // Markers are dropped wherever they stand, and other code points keep their original bytes.
    // U+1F534 followed by " Meet - Standup" loses four bytes here and the blank in the trim below,
    // leaving "Meet - Standup", which the first platform rule can match.
    for (std::string_view rest = raw_title; !rest.empty();) {
        auto [c, length] = common::text::next_code_point(rest);
        if (!is_title_marker(c))
            kept.append(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return std::string(common::text::trim_unicode_white_space(kept));
}

std::optional<std::string> match_meeting_platform(std::string_view exe, std::string_view title)
{
    if (title.starts_with("Meet - ") || title.starts_with("Meet \xE2\x80\x93 "))
        return "Google Meet";
    // Both conditions must hold: "Zoom.exe" titled "Zoom Workplace" is no meeting.
    if (contains(unicode_lower(exe), "zoom") && contains(title, "Zoom Meeting"))
        return "Zoom";
    if (contains(title, "Microsoft Teams") || contains(exe, "Microsoft Teams"))
        return "Microsoft Teams";
    if (contains(exe, "Webex") || contains(title, "Webex"))
        return "Webex";
    if (contains(title, "Jitsi"))
        return "Jitsi Meet";
    return std::nullopt;
}

std::vector<WindowInfo> list_visible_windows(platform::windows::WindowList& windows)
{
    std::vector<WindowInfo> out;
    for (auto& window : windows.list_windows()) {
        // This tests the raw title, so a title made only of markers still passes and is listed
        // with an empty cleaned title.
        if (window.title.empty())
            continue;
        out.push_back(WindowInfo {
            .exe = std::move(window.exe),
            .title = clean_window_title(window.title),
            .pid = window.pid,
        });
    }
    return out;
}

std::optional<MeetingWindow> scan_meeting_windows(platform::windows::WindowList& windows)
{
    for (auto& window : list_visible_windows(windows)) {
        auto platform = match_meeting_platform(window.exe, window.title);
        if (!platform)
            continue;
        // An empty title can only have matched by its executable (Microsoft Teams or Webex). The
        // platform name is copied here, before the next line moves it away.
        std::string title = window.title.empty() ? *platform : std::move(window.title);
        return MeetingWindow { .platform = std::move(*platform), .title = std::move(title) };
    }
    return std::nullopt;
}

MeetingEvent take_detector_snapshot(
    platform::audio::MicrophoneUseProbe& microphone, platform::windows::WindowList& windows)
{
    if (!microphone.poll().any)
        return MeetingEvent {};
    auto found = scan_meeting_windows(windows);
    if (!found)
        return MeetingEvent { .active = true, .platform = std::nullopt, .title = std::nullopt };
    return MeetingEvent { .active = true, .platform = std::move(found->platform), .title = std::move(found->title) };
}

}
