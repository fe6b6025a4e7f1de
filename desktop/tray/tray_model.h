// The tray state that the web interface sends with `update_tray`: whether the user is signed in,
// whether a recording runs, the day's next meeting, the other meetings and people, and labels. The
// native side stores none of it: each update rebuilds the whole menu (tray_menu.h).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"

namespace zarn::desktop {

struct NextMeeting {
    std::string title;
    std::string time_label;
    std::optional<std::string> join_label;
    std::optional<std::string> join_url;
    // A platform key: "teams", "zoom", "meet", or anything else.
    std::optional<std::string> join_platform;
    bool operator==(NextMeeting const&) const = default;
};

struct TrayModel {
    bool authenticated = false;
    bool recording = false;
    bool show_event_names = false;
    std::optional<std::string> menubar_title;
    std::optional<NextMeeting> next_meeting;
    std::vector<std::string> upcoming;
    std::vector<std::string> people;
    std::optional<std::string> empty_label;
    bool pending_link = false;
    // Absent: no auto-record check entry; present: the entry, checked as given.
    std::optional<bool> autopilot;
    bool operator==(TrayModel const&) const = default;
};

// Reads the JSON members `authenticated`, `recording`, `showEventNames`, `menubarTitle`,
// `nextMeeting` {`title`, `timeLabel`, `joinLabel`, `joinUrl`, `joinPlatform`}, `upcoming`,
// `people`, `emptyLabel`, `pendingLink`, `autopilot`. Missing members take their defaults; the
// optional ones may be null; other members are ignored. The error is the JSON reader's description
// ("missing field `timeLabel`", "invalid type: integer `5`, expected a boolean").
std::expected<TrayModel, std::string> parse_tray_model(common::json::Value const& value);

}
