// The wire vocabulary of an agent connection: JSON-RPC 2.0 frames as the system writes them, the
// classification of a line the agent wrote, the error record with which the system answers an
// agent, and the texts that turn an agent's error answer into the one line every caller reports.
//
// Frames are compact JSON objects; "jsonrpc" is always the first member and always "2.0", the
// other members follow in the fixed order of each form. The agent's own request ids are echoed
// exactly as they arrived; the system's ids are integers counted per connection from 1.
//
// Texts produced here:
//   "agent returned an error"                           an error answer without a string message
//   "{message}; agent detail: {detail} (code {code})"   the general form of acp_agent_error_text
//   " — log in with the agent's own CLI first; it accepts: {methods}"   the auth hint suffix
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include "common/json/json_value.h"
#include "common/json/value_text.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::edge::acp {

using common::json::Value;
using common::json::ValueText;

enum class AcpErrorKind {
    ParseError,
    InvalidRequest,
    MethodNotFound,
    InvalidParams,
    InternalError,
    RequestCancelled,
    AuthRequired,
    ResourceNotFound,
    Other,
};

// The error object the system writes into an error response to an agent request.
struct AcpRpcError {
    std::string message;
    std::optional<Value> data;
    AcpErrorKind kind = AcpErrorKind::InternalError;
    // The "code" written for AcpErrorKind::Other; the other kinds carry their own code.
    std::int32_t code = 0;
};

// A record of `kind` with the kind's message and no data.
AcpRpcError acp_rpc_error_new(AcpErrorKind kind);
// The internal_error record whose data is {"reason": reason}: how the connection itself refuses.
AcpRpcError acp_rpc_error_with_reason(std::string_view reason);
// The "code" member a record carries.
std::int32_t acp_rpc_error_code(AcpRpcError const& error);
// {"code", "message"[, "data"]}.
Value acp_rpc_error_to_json(AcpRpcError const& error);

// The text a waiting call receives for an agent's "error" member (any JSON value).
std::string acp_agent_error_text(Value const& error);
// Adds the login hint when the text reports the authentication-required code and the agent
// accepts at least one login method.
std::string acp_error_with_auth_hint(std::string_view text, std::vector<std::string> const& login_methods);

// Compact frame texts, without the line feed.
std::string acp_request_frame(std::uint64_t id, std::string_view method, Value const& params);
std::string acp_notification_frame(std::string_view method, Value const& params);
std::string acp_success_response_frame(Value const& id, Value const& result);
std::string acp_error_response_frame(Value const& id, AcpRpcError const& error);

// What one line from the agent is. The whole line has been checked as JSON, but of its members
// only the id and the method are built: params, result and error stay text lent from the line
// (valid while the line is), so that a frame nobody reads is never built and one that is passed on
// is built once, by whoever reads it; a text in which the check found no escape is built without a
// second check (a string by one copy). A member named twice counts with its last value.
struct AcpIncomingRequest {
    Value id;
    std::string method;
    ValueText params; // none when absent: builds as null
};
struct AcpIncomingNotification {
    std::string method;
    ValueText params; // none when absent: builds as null
};
struct AcpIncomingResponse {
    std::uint64_t id = 0;
    // A failure when the object had an "error" member, whatever its value.
    bool is_failure = false;
    ValueText result; // none when absent: builds as null
    ValueText error;
};
// Valid JSON that is no frame of the system (an array, a number, an object without a usable id).
struct AcpIgnoredFrame { };
// Not JSON at all: an empty line, invalid UTF-8, trailing garbage.
struct AcpNotJson { };

using AcpIncomingLine
    = std::variant<AcpIncomingRequest, AcpIncomingNotification, AcpIncomingResponse, AcpIgnoredFrame, AcpNotJson>;

AcpIncomingLine acp_classify_line(std::string_view line);

// What a waiting call receives for a response: its result, or the failure text of its "error"
// member (acp_agent_error_text).
std::expected<Value, std::string> acp_response_reply(AcpIncomingResponse const& response);

// The debug line for a non-JSON line: the line decoded as UTF-8 (invalid sequences replaced by
// U+FFFD), cut to its first 200 characters and followed by "…" when longer, inside
// "acp: ignoring non-JSON line from agent: {}".
std::string acp_ignored_line_log_text(std::string_view line);

}
