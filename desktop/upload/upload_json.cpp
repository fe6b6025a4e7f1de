/*
 * Parses JSON with repeated members refused and reads millisecond times out of parsed values,
 * giving each failure back as text for the caller to pass on.
 */
#include "desktop/upload/upload_json.h"

#include "common/json/json_messages.h"
#include "common/json/json_reader.h"

namespace zarn::desktop::upload_json {

namespace json = common::json;

std::expected<json::Value, std::string> parse_rejecting_duplicates(std::string_view text)
{
    json::ParseOptions options;
    options.duplicates = json::DuplicateMembers::Reject;
    auto value = json::parse(text, options);
    if (!value)
        return std::unexpected(value.error().to_string());
    return std::move(*value);
}

std::expected<UnixMillis, std::string> read_millis(json::Value const& value)
{
    // The unsigned test comes first, so an integer held as signed, such as -5, gets the
    // invalid-value text, while 1.5, a string or null falls through to the invalid-type text.
    if (auto const* unsigned_value = value.get_ptr<json::Value::number_unsigned_t const*>())
        return *unsigned_value;
    if (auto const* signed_value = value.get_ptr<json::Value::number_integer_t const*>())
        return std::unexpected(json::invalid_value(json::unexpected_signed(*signed_value), "u128"));
    return std::unexpected(json::invalid_type(json::describe_unexpected(value), "u128"));
}

std::expected<std::optional<UnixMillis>, std::string> read_optional_millis(json::Value const* value)
{
    // Null has to be caught here, because read_millis would refuse it as a wrong type.
    if (value == nullptr || value->is_null())
        return std::optional<UnixMillis> {};
    auto millis = read_millis(*value);
    if (!millis)
        return std::unexpected(std::move(millis).error());
    return std::optional<UnixMillis>(*millis);
}

}
