// The JSON-RPC 2.0 messages of MCP as this client sees them: what a server's line decodes to, and
// the lines the client writes. One message per line; the writer is compact and puts "jsonrpc"
// first.
//
// decode_server_line() applies the framing rules of the stdio transport: one trailing line feed,
// then one carriage return, and a leading UTF-8 byte-order mark are removed; an empty line is
// skipped. A line that is no valid message is skipped, ignored or answered with "Invalid request"
// (mcp_invalid_request_line) by these rules:
//   - not JSON (syntax, invalid UTF-8, too deep): skipped;
//   - an object with a string "method" and no "id" whose method is neither a known MCP method nor
//     a standard notification: ignored;
//   - an object with a string "method" and an "id" whose method begins "notifications/" and is no
//     standard notification: ignored;
//   - any other JSON that is no valid message: answered.
// A notification (any method, params absent or an object) and a request (string or integer id,
// params absent or an object) decode; so do responses and error responses whose id is a string
// or an integer.
//
// Pure functions; any thread.
#pragma once

#include "common/json/json_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::edge::mcp {

// The answer to a line that is JSON but no valid message. No "id": there is none to repeat.
inline constexpr std::string_view mcp_invalid_request_line
    = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})";

struct McpIncomingRequest {
    common::json::Value id;
    std::string method;
    common::json::Value params; // null when absent
};

struct McpIncomingNotification {
    std::string method;
    common::json::Value params; // null when absent
};

struct McpIncomingResponse {
    common::json::Value id;
    common::json::Value result;
};

struct McpIncomingError {
    common::json::Value id;
    std::int64_t code = 0;
    std::string message;
};

struct McpLineSkipped { }; // empty, not JSON: nothing to do
struct McpLineIgnored { }; // JSON that the rules ignore silently
struct McpLineInvalid { }; // JSON that draws the "Invalid request" answer

using McpIncoming = std::variant<McpIncomingRequest, McpIncomingNotification, McpIncomingResponse, McpIncomingError,
    McpLineSkipped, McpLineIgnored, McpLineInvalid>;

// `line` may still end in "\n" or "\r\n".
McpIncoming decode_server_line(std::string_view line);

// A request id of ours: the integer ids this client uses, nullopt for any other id.
std::optional<std::uint64_t> own_request_id(common::json::Value const& id);

// The lines the client writes, without the line feed. `params` is left out when null.
std::string mcp_request_line(std::uint64_t id, std::string_view method, common::json::Value const& params);
std::string mcp_notification_line(std::string_view method, common::json::Value const& params);
std::string mcp_result_line(common::json::Value const& id, common::json::Value const& result);
std::string mcp_error_line(common::json::Value const& id, std::int64_t code, std::string_view message);

bool is_known_mcp_method(std::string_view method);
bool is_standard_mcp_notification(std::string_view method);

}
