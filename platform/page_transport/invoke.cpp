/*
 * Turns a request body into command arguments, choosing the form by content type first and by
 * emptiness second.
 */
#include "platform/page_transport/invoke.h"

namespace zarn::platform::shell {

std::expected<InvokeBody, std::string> read_invoke_body(
    std::string_view command, std::string_view content_type, std::string_view body)
{
    // A prefix match also accepts parameters after the type. Tested before emptiness, so an empty
    // binary body stays a byte vector.
    if (content_type.starts_with("application/octet-stream"))
        return InvokeBody(std::vector<std::uint8_t>(body.begin(), body.end()));
    if (body.empty())
        return InvokeBody(Value::object());
    std::vector<common::json::DuplicateMember> duplicates;
    auto parsed = common::json::parse(body, {}, duplicates);
    if (!parsed)
        return std::unexpected(
            "invalid args for command `" + std::string(command) + "`: " + parsed.error().to_string());
    return InvokeBody(std::move(*parsed), std::move(duplicates));
}

}
