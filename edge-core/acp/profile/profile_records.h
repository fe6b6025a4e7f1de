// What the status and usage probes of the authentication profiles answer, and the shared pieces
// they are built with: the labels and lengths of usage-limit windows, the check of short texts
// taken from a tool's answer, and the wall clock in Unix milliseconds.
//
// Every failure of a status probe is the state "unknown" with nothing else; a usage probe that
// fails answers no limits.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include "common/json/json_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::common {
class Clock;
}

namespace zarn::edge::acp {

enum class LimitState : std::uint8_t {
    Ok = 0,
    Warning = 1,
    Blocked = 2,
};

// One usage-limit window.
struct LimitWindow {
    std::string id {};
    std::string label {};
    std::optional<double> used_percent {};
    std::optional<std::uint64_t> resets_at_ms {};
    std::optional<std::uint64_t> duration_mins {};
    LimitState state = LimitState::Ok;

    friend bool operator==(LimitWindow const&, LimitWindow const&) = default;
};

struct ProfileCredits {
    bool has_credits = false;
    bool is_unlimited = false;
    std::optional<std::string> balance {};

    friend bool operator==(ProfileCredits const&, ProfileCredits const&) = default;
};

struct ProfileLimits {
    std::vector<LimitWindow> limits {};
    std::optional<ProfileCredits> credits {};
    std::uint64_t observed_at_ms = 0;
    std::string limits_source = "probe";

    friend bool operator==(ProfileLimits const&, ProfileLimits const&) = default;
};

struct ProfileStatus {
    // "authenticated", "login_required" or "unknown".
    std::string state = "unknown";
    std::optional<std::string> email {};
    std::optional<std::string> organization {};
    std::optional<std::string> plan {};
    std::optional<ProfileLimits> limits {};

    static ProfileStatus unknown() { return {}; }
    friend bool operator==(ProfileStatus const&, ProfileStatus const&) = default;
};

std::string_view limit_state_word(LimitState state);
// {"id","label","used_percent"?,"resets_at_ms"?,"duration_mins"?,"state"}
common::json::Value limit_window_to_json(LimitWindow const& window);
// {"limits":[...],"credits"?,"observed_at_ms","limits_source"}
common::json::Value profile_limits_to_json(ProfileLimits const& limits);
// {"state","email"?,"organization"?,"plan"?} and the members of the limits beside them.
common::json::Value profile_status_to_json(ProfileStatus const& status);

// 300 for "five_hour", 10080 for every id that begins with "seven_day", else none.
std::optional<std::uint64_t> limit_window_duration(std::string_view id);
// "5-hour", "weekly", "weekly (Opus)", "weekly (claude opus 4)", "extra usage", "90-minute", ...
std::string limit_window_label(std::string_view id, std::optional<std::uint64_t> duration_mins);

// A JSON string trimmed of Unicode white space, 1 to 512 bytes, without control characters
// (below U+0020, U+007F to U+009F); none for anything else.
std::optional<std::string> profile_text_value(common::json::Value const* value);

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::uint64_t unix_time_ms_now(common::Clock const& clock);

// The member `name` of an object; null when absent or when `object` is no object.
common::json::Value const* json_member(common::json::Value const& object, std::string_view name);
// A JSON integer that is not negative; none for anything else (absent included).
std::optional<std::uint64_t> json_unsigned(common::json::Value const* value);
// Whether the value is present and the string `expected`.
bool is_json_text(common::json::Value const* value, std::string_view expected);

// Whether the text holds a character below U+0020 or from U+007F to U+009F (valid UTF-8 assumed).
bool has_control_character(std::string_view text);

}
