/*
 * Turns the probes' result records into JSON and supplies the small readers that take values out
 * of a tool's JSON answer. A status and stand-alone limits are written by the same helper, so
 * limits look the same in both. Optional values that are absent leave their key out instead of
 * writing null. The readers accept a null pointer, so what json_member returns can go straight
 * into them without a check in between.
 */
#include "edge-core/acp/profile/profile_records.h"

#include "common/text/utf8.h"
#include "common/time/clock.h"

#include <fmt/format.h>

#include <algorithm>

namespace zarn::edge::acp {

using common::json::Value;

std::string_view limit_state_word(LimitState state)
{
    switch (state) {
    case LimitState::Ok:
        return "ok";
    case LimitState::Warning:
        return "warning";
    case LimitState::Blocked:
        return "blocked";
    }
    return "ok";
}

Value limit_window_to_json(LimitWindow const& window)
{
    Value out = Value::object();
    out["id"] = window.id;
    out["label"] = window.label;
    if (window.used_percent)
        out["used_percent"] = *window.used_percent;
    if (window.resets_at_ms)
        out["resets_at_ms"] = *window.resets_at_ms;
    if (window.duration_mins)
        out["duration_mins"] = *window.duration_mins;
    out["state"] = std::string(limit_state_word(window.state));
    return out;
}

namespace {

// Writes into the caller's object instead of returning its own, so that a status carries the
// limits beside its other members. Without windows "limits" is still written, as an empty array.
void add_limits(Value& out, ProfileLimits const& limits)
{
    Value windows = Value::array();
    for (auto const& window : limits.limits)
        windows.push_back(limit_window_to_json(window));
    out["limits"] = std::move(windows);
    if (limits.credits) {
        Value credits = Value::object();
        credits["has_credits"] = limits.credits->has_credits;
        credits["unlimited"] = limits.credits->is_unlimited;
        if (limits.credits->balance)
            credits["balance"] = *limits.credits->balance;
        out["credits"] = std::move(credits);
    }
    out["observed_at_ms"] = limits.observed_at_ms;
    out["limits_source"] = limits.limits_source;
}

}

Value profile_limits_to_json(ProfileLimits const& limits)
{
    Value out = Value::object();
    add_limits(out, limits);
    return out;
}

Value profile_status_to_json(ProfileStatus const& status)
{
    Value out = Value::object();
    out["state"] = status.state;
    if (status.email)
        out["email"] = *status.email;
    if (status.organization)
        out["organization"] = *status.organization;
    if (status.plan)
        out["plan"] = *status.plan;
    if (status.limits)
        add_limits(out, *status.limits);
    return out;
}

std::optional<std::uint64_t> limit_window_duration(std::string_view id)
{
    if (id == "five_hour")
        return 300;
    // A prefix test, so "seven_day_opus" also gets 7 * 24 * 60 = 10'080 minutes.
    if (id.starts_with("seven_day"))
        return 10'080;
    return std::nullopt;
}

// A known id decides the label whatever duration comes with it. The duration is used only for
// other ids, and the raw id is the last resort.
std::string limit_window_label(std::string_view id, std::optional<std::uint64_t> duration_mins)
{
    if (id == "overage")
        return "extra usage";
    if (id == "five_hour")
        return "5-hour";
    if (id == "seven_day")
        return "weekly";
    if (id == "seven_day_opus")
        return "weekly (Opus)";
    if (id == "seven_day_sonnet")
        return "weekly (Sonnet)";
    if (id == "seven_day_overage_included")
        return "weekly, extra usage included";
    // Must come after the named weekly ids, or "seven_day_opus" would be labelled "weekly (opus)".
    // The 10 below is the length of "seven_day_": "seven_day_claude_opus_4" leaves
    // "claude_opus_4", which becomes "weekly (claude opus 4)".
    if (id.starts_with("seven_day_")) {
        std::string rest(id.substr(10));
        std::ranges::replace(rest, '_', ' ');
        return fmt::format("weekly ({})", rest);
    }
    if (duration_mins) {
        auto const minutes = *duration_mins;
        // The largest unit that divides evenly wins: 2880 gives "2-day", 300 gives "5-hour" and 90
        // stays "90-minute". Zero divides evenly too and gives "0-day".
        if (minutes % 1440 == 0)
            return fmt::format("{}-day", minutes / 1440);
        if (minutes % 60 != 0)
            return fmt::format("{}-minute", minutes);
        return fmt::format("{}-hour", minutes / 60);
    }
    return std::string(id);
}

// The pointer leads into `object`, so it must not be used after that object is changed or
// destroyed.
Value const* json_member(Value const& object, std::string_view name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> json_unsigned(Value const* value)
{
    // A number written as a float is refused even when it is whole, such as 5.0.
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // The unsigned form is read first because a value above the signed 64-bit maximum would not
    // survive the signed read below.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    auto const number = value->get<std::int64_t>();
    if (number < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

bool is_json_text(Value const* value, std::string_view expected)
{
    return value && value->is_string() && value->get_ref<std::string const&>() == expected;
}

bool has_control_character(std::string_view text)
{
    // Looking at single bytes is enough: in valid UTF-8, bytes below 0x80 and the lead byte 0xC2
    // never occur inside another character. U+0085 (0xC2 0x85) is found, while U+00A9 (0xC2 0xA9)
    // passes.
    for (std::size_t index = 0; index < text.size(); ++index) {
        auto const byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
        if (byte == 0xC2 && index + 1 < text.size()) {
            auto const next = static_cast<unsigned char>(text[index + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

std::optional<std::string> profile_text_value(Value const* value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    auto const trimmed = common::text::trim_unicode_white_space(value->get_ref<std::string const&>());
    // The length is counted in bytes after trimming, so padding does not count against it. A
    // longer text is refused, not cut.
    if (trimmed.empty() || trimmed.size() > 512 || has_control_character(trimmed))
        return std::nullopt;
    return std::string(trimmed);
}

std::uint64_t unix_time_ms_now(common::Clock const& clock)
{
    auto const now = clock.now_unix_ms();
    // Casting a negative time directly would wrap around to a huge one, far in the future.
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}
