// The meeting detector's view of the desktop: which open window (shown, minimised or on another
// workspace) belongs to a meeting application, and the snapshot built from that and the microphone.
//
// Every call reads the current state through the probes it is given; nothing is cached. Pure
// functions over the probes, safe from any thread (the probes serialise themselves).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"

namespace zarn::platform::audio {
class MicrophoneUseProbe;
}
namespace zarn::platform::windows {
class WindowList;
}

namespace zarn::desktop::detector {

// One open top-level window with a non-empty raw title.
struct WindowInfo {
    std::string exe;   // last component of the process's executable path; empty when unknown
    std::string title; // cleaned (clean_window_title)
    std::optional<std::uint32_t> pid;

    bool operator==(WindowInfo const&) const = default;
};

struct MeetingWindow {
    std::string platform;
    std::string title; // the cleaned title, or the platform name when that is empty

    bool operator==(MeetingWindow const&) const = default;
};

// The payload of "meeting:detected" and the reply of detector_snapshot.
struct MeetingEvent {
    bool active = false;
    std::optional<std::string> platform;
    std::optional<std::string> title;

    bool operator==(MeetingEvent const&) const = default;
};

// {"active", "platform", "title"} in this order; an absent value is null.
common::json::Value serialize_meeting_event(MeetingEvent const& event);

// Unicode lower-case mapping of UTF-8 text (invalid bytes become U+FFFD first).
std::string unicode_lower(std::string_view text);

// Meeting applications put status markers (speaker, red dot, camera) in front of their titles;
// they are removed, then Unicode White_Space is trimmed at both ends.
std::string clean_window_title(std::string_view raw_title);

// The platform of a window by its executable name and cleaned title, first rule that holds:
// "Google Meet", "Zoom", "Microsoft Teams", "Webex", "Jitsi Meet".
std::optional<std::string> match_meeting_platform(std::string_view exe, std::string_view title);

// Front to back, titles cleaned.
std::vector<WindowInfo> list_visible_windows(platform::windows::WindowList& windows);

// The first window (nearest the front) of a meeting platform.
std::optional<MeetingWindow> scan_meeting_windows(platform::windows::WindowList& windows);

// Microphone idle: inactive, nothing else looked at. In use: active, with the meeting window's
// platform and title when there is one.
MeetingEvent take_detector_snapshot(
    platform::audio::MicrophoneUseProbe& microphone, platform::windows::WindowList& windows);

}
