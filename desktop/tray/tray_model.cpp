/*
 * Turns the JSON value of a tray update into a typed model, member by member, without changing the
 * input. Each read goes through TRY, which returns the first error at once, so the caller gets
 * either a complete model or one error text, never a half-filled model. With several wrong
 * members, the order of the reads decides which one is reported: a bad "recording" hides a bad
 * "people".
 */
#include "desktop/tray/tray_model.h"

#include "common/json/json_value.h"
#include "common/json/object_reader.h"
#include "common/try.h"

namespace zarn::desktop {

namespace {

using common::json::ObjectReader;
using common::json::Value;

// A member with a default when missing; null is a wrong type, as for any other value.
std::expected<bool, std::string> flag(ObjectReader const& reader, std::string_view name)
{
    Value const* member = reader.find(name);
    if (member == nullptr)
        return false;
    return common::json::read_as<bool>(*member);
}

// A missing list and an empty one both give an empty vector, so the menu leaves that section out
// either way. One element that is not a string fails the whole list, and with it the whole model.
std::expected<std::vector<std::string>, std::string> texts(ObjectReader const& reader, std::string_view name)
{
    Value const* member = reader.find(name);
    if (member == nullptr)
        return std::vector<std::string> {};
    auto const* array = TRY(common::json::read_array(*member));
    std::vector<std::string> result;
    result.reserve(array->size());
    for (auto const& element : *array)
        result.push_back(TRY(common::json::read_as<std::string>(element)));
    return result;
}

std::expected<NextMeeting, std::string> read_next_meeting(ObjectReader const& reader)
{
    NextMeeting meeting;
    meeting.title = TRY(reader.required<std::string>("title"));
    meeting.time_label = TRY(reader.required<std::string>("timeLabel"));
    meeting.join_label = TRY(reader.optional<std::string>("joinLabel"));
    meeting.join_url = TRY(reader.optional<std::string>("joinUrl"));
    meeting.join_platform = TRY(reader.optional<std::string>("joinPlatform"));
    return meeting;
}

}

std::expected<TrayModel, std::string> parse_tray_model(Value const& value)
{
    auto const reader = TRY(ObjectReader::create(value, "struct TrayModel"));
    TrayModel model;
    model.authenticated = TRY(flag(reader, "authenticated"));
    model.recording = TRY(flag(reader, "recording"));
    model.show_event_names = TRY(flag(reader, "showEventNames"));
    model.menubar_title = TRY(reader.optional<std::string>("menubarTitle"));
    // An absent meeting leaves next_meeting unset; once the object is there, its "title" and
    // "timeLabel" are required, so {"nextMeeting": {"title": "Sync"}} is an error and not a
    // meeting without a time.
    auto meeting = TRY(reader.optional_record("nextMeeting", "struct NextMeeting"));
    if (meeting)
        model.next_meeting = TRY(read_next_meeting(*meeting));
    model.upcoming = TRY(texts(reader, "upcoming"));
    model.people = TRY(texts(reader, "people"));
    model.empty_label = TRY(reader.optional<std::string>("emptyLabel"));
    model.pending_link = TRY(flag(reader, "pendingLink"));
    model.autopilot = TRY(reader.optional<bool>("autopilot"));
    return model;
}

}
