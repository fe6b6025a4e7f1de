/*
 * Builds the JSON texts sent to a page and the script that delivers them. The texts are put
 * together by hand around the JSON writer's output, so the member order is fixed, and
 * delivery_script() later embeds them unchanged.
 */
#include "platform/page_transport/page_message.h"

#include "common/json/json_value.h"
#include "common/json/json_writer.h"

namespace zarn::platform::shell {

bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        // Explicit ranges keep the test independent of the locale and refuse the bytes of
        // non-ASCII letters.
        bool const is_alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!is_alphanumeric && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    }
    return true;
}

std::string invalid_event_name_text()
{
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
}

std::string event_message(std::string_view event, common::json::Value const& payload)
{
    return event_message_from_text(event, common::json::write(payload));
}

std::string event_message_from_text(std::string_view event, std::string_view payload_json)
{
    std::string out = R"({"kind":"event","event":)";
    common::json::append_string(out, event);
    out += R"(,"payload":)";
    // Inserted unchecked: text that is not valid JSON would break the whole delivery script, and
    // with it the other messages of the batch.
    out += payload_json;
    out += '}';
    return out;
}

std::string channel_message(std::uint64_t channel_id, std::uint64_t index, common::json::Value const& message)
{
    std::string out = R"({"kind":"channel","id":)";
    out += std::to_string(channel_id);
    out += R"(,"index":)";
    out += std::to_string(index);
    out += R"(,"message":)";
    common::json::append(out, message);
    out += '}';
    return out;
}

std::string channel_end_message(std::uint64_t channel_id, std::uint64_t count)
{
    // Indexes start at 0, so a count of 2 tells the page to expect indexes 0 and 1.
    return R"({"kind":"channel-end","id":)" + std::to_string(channel_id) + R"(,"count":)" + std::to_string(count) + "}";
}

std::string delivery_script(std::span<std::string const> messages)
{
    // The arrow function keeps `t` out of the page's globals. If the transport object is missing,
    // `t.deliver` throws inside the try and is logged.
    std::string script = "(()=>{const t=window.__ZARN_IPC__;for(const m of[";
    bool is_first = true;
    for (auto const& message : messages) {
        if (!is_first)
            script += ',';
        is_first = false;
        script += message;
    }
    script += "]){try{t.deliver(m)}catch(e){console.error(e)}}})()";
    return script;
}

}
