// Checks and views of ordinary tool arguments and results, shared by the desktop's tool call and
// the edge tool server's.
//
// reject_secret_references walks a JSON value depth first in document order and refuses the first
// "secret://" it meets (case-sensitive, anywhere in the text):
//   "secret references are not ordinary tool arguments"   in an object member's name (tested
//                                                         before that member's value)
//   "secret references require the authenticated HTTP or protected browser executor"
//                                                         in a string value
// join_tool_result_text joins the "text" of every {"type":"text","text":…} item of a tool result's
// content with single line feeds; anything else gives nothing.
//
// Pure functions; any thread.
#pragma once

#include "common/json/json_value.h"

#include <expected>
#include <string>
#include <string_view>

namespace zarn::edge::mcp {

inline constexpr std::string_view secret_reference_in_value
    = "secret references require the authenticated HTTP or protected browser executor";
inline constexpr std::string_view secret_reference_in_key = "secret references are not ordinary tool arguments";

std::expected<void, std::string> reject_secret_references(common::json::Value const& value);

std::string join_tool_result_text(common::json::Value const& content);

}
