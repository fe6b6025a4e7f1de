// The messages the program sends to a page, in their exact compact JSON form, and the script that
// hands a batch of them to the page's transport object (docs/page-transport.md):
//
//   {"kind":"event","event":"recording:state","payload":{...}}
//   {"kind":"channel","id":7,"index":0,"message":{...}}
//   {"kind":"channel-end","id":7,"count":2}
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json/json_fwd.h"

namespace zarn::platform::shell {

// Letters, digits, '-', '/', ':' and '_', at least one: the names events may have, so that a name
// can never be confused with the transport's own syntax.
bool is_valid_event_name(std::string_view name);
// "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."
std::string invalid_event_name_text();

std::string event_message(std::string_view event, common::json::Value const& payload);
// The same, with the payload already written as compact JSON text.
std::string event_message_from_text(std::string_view event, std::string_view payload_json);
std::string channel_message(std::uint64_t channel_id, std::uint64_t index, common::json::Value const& message);
std::string channel_end_message(std::uint64_t channel_id, std::uint64_t count);

// A script that calls window.__ZARN_IPC__.deliver(message) for each message in order. A message
// whose delivery throws is reported on the page's console and does not stop the ones after it.
// JSON text is a valid script expression, so the messages are embedded as they are.
std::string delivery_script(std::span<std::string const> messages);

}
