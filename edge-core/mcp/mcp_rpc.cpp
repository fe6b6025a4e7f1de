/*
 * Translates between single lines of text and JSON-RPC messages in both directions. For an
 * incoming line, decode_server_line removes the framing, parses, and lets decode_object try for a
 * typed message; when that fails, the method name and the presence of an id decide between
 * ignoring the line and calling it invalid. An unlisted method does not stop a well-formed message
 * from decoding. Outgoing lines are assembled as text in a fixed member order, with the JSON
 * writer used for the values supplied by the caller.
 */
#include "edge-core/mcp/mcp_rpc.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

#include <algorithm>
#include <array>

namespace zarn::edge::mcp {

using common::json::Value;

namespace {

// The order has no effect, as the search is linear. Keep the array size equal to the number of
// entries: a larger size would add empty names, and an empty method would then count as known.
constexpr std::array<std::string_view, 18> known_methods {
    "ping",
    "initialize",
    "tools/call",
    "tools/list",
    "roots/list",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/read",
    "server/discover",
    "logging/setLevel",
    "elicitation/create",
    "resources/subscribe",
    "completion/complete",
    "subscriptions/listen",
    "resources/unsubscribe",
    "sampling/createMessage",
    "resources/templates/list",
};

constexpr std::array<std::string_view, 10> standard_notifications {
    "notifications/message",
    "notifications/progress",
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
    "notifications/subscriptions/acknowledged",
};

// Null, fractional and boolean ids are refused.
bool is_message_id(Value const& id)
{
    return id.is_string() || id.is_number_integer();
}

// Null is refused here; only a missing "params" may stand in for an object.
bool has_valid_params(Value const& object)
{
    auto params = object.find("params");
    return params == object.end() || params->is_object();
}

// Returns a view into the caller's buffer. The line feed has to go first, since in "{}\r\n" the
// carriage return becomes the last character only after that. One of each is removed, no more.
std::string_view strip_framing(std::string_view line)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.size() >= 3 && line.starts_with("\xEF\xBB\xBF"))
        line.remove_prefix(3);
    return line;
}

// The message the object holds, or nullopt when it is no valid message.
std::optional<McpIncoming> decode_object(Value& object)
{
    auto version = object.find("jsonrpc");
    if (version == object.end() || !version->is_string() || version->get_ref<std::string const&>() != "2.0")
        return std::nullopt;
    auto method = object.find("method");
    auto id = object.find("id");
    if (method != object.end()) {
        // A method next to a "result" or "error" could be read as a call or as a reply, so such an
        // object is refused.
        if (!method->is_string() || !has_valid_params(object) || object.contains("result") || object.contains("error"))
            return std::nullopt;
        // The contains() test keeps operator[] from adding an empty member. The params are moved
        // before the id is checked, so after a nullopt the object may already have lost them.
        Value params = object.contains("params") ? std::move(object["params"]) : Value();
        // Only a missing id makes a notification. An "id" of null is present, goes on to the id
        // check and fails there.
        if (id == object.end())
            return McpIncomingNotification { method->get<std::string>(), std::move(params) };
        if (!is_message_id(*id))
            return std::nullopt;
        return McpIncomingRequest { std::move(*id), method->get<std::string>(), std::move(params) };
    }
    if (id == object.end() || !is_message_id(*id))
        return std::nullopt;
    auto result = object.find("result");
    auto error = object.find("error");
    // Exactly one of "result" and "error" may be present; with both or neither, control falls
    // through to nullopt.
    if (result != object.end() && error == object.end()) {
        if (!result->is_object())
            return std::nullopt;
        return McpIncomingResponse { std::move(*id), std::move(*result) };
    }
    if (error != object.end() && result == object.end() && error->is_object()) {
        auto code = error->find("code");
        auto message = error->find("message");
        if (code == error->end() || !code->is_number_integer() || message == error->end() || !message->is_string())
            return std::nullopt;
        // Only the code and the message are kept; other members of the error object, such as
        // "data", are dropped.
        return McpIncomingError { std::move(*id), code->get<std::int64_t>(), message->get<std::string>() };
    }
    return std::nullopt;
}

}

bool is_known_mcp_method(std::string_view method)
{
    return std::ranges::find(known_methods, method) != known_methods.end();
}

bool is_standard_mcp_notification(std::string_view method)
{
    return std::ranges::find(standard_notifications, method) != standard_notifications.end();
}

McpIncoming decode_server_line(std::string_view line)
{
    line = strip_framing(line);
    if (line.empty())
        return McpLineSkipped {};
    auto parsed = common::json::parse(line);
    if (!parsed)
        return McpLineSkipped {};
    Value& value = *parsed;
    if (value.is_object()) {
        // What the ignore rules look at, taken before decoding moves members out.
        std::optional<std::string> method;
        if (auto found = value.find("method"); found != value.end() && found->is_string())
            method = found->get<std::string>();
        // True for an id of any type, null included, because the rules below ask whether the
        // member exists and not whether it is valid.
        bool const has_id = value.contains("id");
        if (auto message = decode_object(value))
            return std::move(*message);
        if (method) {
            // Reached only by objects that failed to decode. Without "jsonrpc", {"method":"foo"}
            // is ignored, while {"method":"ping"} goes on to the invalid answer.
            if (!has_id && !is_known_mcp_method(*method) && !is_standard_mcp_notification(*method))
                return McpLineIgnored {};
            // 14 is the length of "notifications/". With an id of null, "notifications/custom" is
            // ignored but "notifications/progress" is invalid; with an id of 7, both would have
            // decoded as requests.
            if (has_id && method->size() >= 14 && method->starts_with("notifications/")
                && !is_standard_mcp_notification(*method))
                return McpLineIgnored {};
        }
    }
    // Arrays, and thus JSON-RPC batches, end here too, as do bare numbers and texts.
    return McpLineInvalid {};
}

std::optional<std::uint64_t> own_request_id(Value const& id)
{
    if (id.is_number_unsigned())
        return id.get<std::uint64_t>();
    // The sign is tested before the cast, as -1 would otherwise wrap to the largest 64-bit value.
    // A text id such as "7" is not converted and gives nullopt.
    if (id.is_number_integer() && id.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(id.get<std::int64_t>());
    return std::nullopt;
}

namespace {

// `line` holds everything up to the method's name; adds the method, the params unless null, "}".
std::string finish_call_line(std::string line, std::string_view method, Value const& params)
{
    line += R"("method":)";
    common::json::append_string(line, method);
    if (!params.is_null()) {
        line += R"(,"params":)";
        common::json::append(line, params);
    }
    line += '}';
    return line;
}

}

// The prefix must end in a comma, because finish_call_line starts directly with "method". Id 7,
// "ping" and null params give {"jsonrpc":"2.0","id":7,"method":"ping"}.
std::string mcp_request_line(std::uint64_t id, std::string_view method, Value const& params)
{
    return finish_call_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",", method, params);
}

std::string mcp_notification_line(std::string_view method, Value const& params)
{
    return finish_call_line(R"({"jsonrpc":"2.0",)", method, params);
}

// The id goes through the JSON writer, so a text id stays a text and the server can match the
// answer to its request.
std::string mcp_result_line(Value const& id, Value const& result)
{
    std::string line = R"({"jsonrpc":"2.0","id":)";
    common::json::append(line, id);
    line += R"(,"result":)";
    common::json::append(line, result);
    line += '}';
    return line;
}

std::string mcp_error_line(Value const& id, std::int64_t code, std::string_view message)
{
    std::string line = R"({"jsonrpc":"2.0","id":)";
    common::json::append(line, id);
    line += R"(,"error":{"code":)";
    line += std::to_string(code);
    line += R"(,"message":)";
    common::json::append_string(line, message);
    // Closes the error object and then the message.
    line += "}}";
    return line;
}

}
