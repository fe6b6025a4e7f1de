/*
 * Builds the JSON-RPC lines sent to an agent and sorts the lines it sends back. Outgoing frames
 * are put together as text, so their member order is the order of the append calls. An incoming
 * line goes through acp_classify_line, and a response found there is turned by acp_response_reply
 * into its result or into one line of error text. That text ends its code as "(code N)", the form
 * acp_error_with_auth_hint later searches for, so the two must change together. Nothing is kept
 * between calls.
 */
#include "edge-core/acp/proto/acp_rpc.h"

#include "common/json/json_pull_reader.h"
#include "common/json/json_writer.h"
#include "common/text/utf8.h"

#include <fmt/format.h>

#include <limits>

namespace zarn::edge::acp {

namespace {

// Searched for in error texts as "(code -32000)"; it has to stay equal to what acp_rpc_error_code
// gives for AuthRequired.
constexpr std::int64_t auth_required_code = -32000;

std::string_view kind_message(AcpErrorKind kind)
{
    switch (kind) {
    case AcpErrorKind::MethodNotFound:
        return "Method not found";
    case AcpErrorKind::InvalidParams:
        return "Invalid params";
    default:
        return "Internal error";
    }
}

// Decodes one UTF-8 sequence at `at` of already valid UTF-8 text.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length)
{
    auto const byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        length = 1;
        return byte;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 80 94 the length is 3, the lead byte leaves 0x2, and the two following bytes bring
    // the value to 0x80 and then 0x2014.
    length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    char32_t value = byte & (0x3F >> (length - 1));
    // The size check keeps a sequence cut off by the end of the text from being read past it;
    // `length` still reports the full length.
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return value;
}

// Signed and unsigned integers are told apart so that an unsigned value above the int64 maximum
// gives nothing instead of wrapping to a negative number. Fractions and other kinds of value give
// nothing too.
std::optional<std::int64_t> as_i64(Value const& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto const unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(unsigned_value);
    }
    return std::nullopt;
}

// Every frame opens with "jsonrpc"; the members follow, each as ,"name":value.
std::string frame_start()
{
    // The object is left open here; the frame functions add the closing brace once their last
    // member is written.
    return R"({"jsonrpc":"2.0")";
}

void append_member(std::string& out, std::string_view name, Value const& value)
{
    out += ',';
    common::json::append_string(out, name);
    out += ':';
    common::json::append(out, value);
}

// Writes a string member straight from its text, without building a Value for it.
void append_member(std::string& out, std::string_view name, std::string_view text)
{
    out += ',';
    common::json::append_string(out, name);
    out += ':';
    common::json::append_string(out, text);
}

}

AcpRpcError acp_rpc_error_new(AcpErrorKind kind)
{
    return AcpRpcError { std::string(kind_message(kind)), std::nullopt, kind, 0 };
}

AcpRpcError acp_rpc_error_with_reason(std::string_view reason)
{
    auto error = acp_rpc_error_new(AcpErrorKind::InternalError);
    Value data = Value::object();
    data["reason"] = std::string(reason);
    error.data = std::move(data);
    return error;
}

std::int32_t acp_rpc_error_code(AcpRpcError const& error)
{
    switch (error.kind) {
    case AcpErrorKind::ParseError:
        return -32700;
    case AcpErrorKind::InvalidRequest:
        return -32600;
    case AcpErrorKind::MethodNotFound:
        return -32601;
    case AcpErrorKind::InvalidParams:
        return -32602;
    case AcpErrorKind::InternalError:
        return -32603;
    case AcpErrorKind::RequestCancelled:
        return -32800;
    case AcpErrorKind::AuthRequired:
        return -32000;
    case AcpErrorKind::ResourceNotFound:
        return -32002;
    case AcpErrorKind::Other:
        return error.code;
    }
    // Reached only by a value outside the enumerators, since all the cases above return.
    return error.code;
}

Value acp_rpc_error_to_json(AcpRpcError const& error)
{
    Value object = Value::object();
    object["code"] = static_cast<std::int64_t>(acp_rpc_error_code(error));
    object["message"] = error.message;
    // Absent data leaves the member out instead of writing null.
    if (error.data)
        object["data"] = *error.data;
    return object;
}

// Builds the text in stages, each optional: {"code":-32000,"message":"Denied","data":{"reason":"
// no key "}} gives "Denied", then "Denied; agent detail: no key", then the same with " (code
// -32000)" at the end. An error that is no object keeps the default text and gets no code.
std::string acp_agent_error_text(Value const& error)
{
    std::string text = "agent returned an error";
    if (error.is_object()) {
        auto message = error.find("message");
        if (message != error.end() && message->is_string())
            text = message->get<std::string>();
        auto data = error.find("data");
        if (data != error.end() && data->is_object()) {
            // "message" is preferred to "reason". A member that is missing, no string or blank
            // passes the turn to the next name, and the first usable one ends the search.
            for (char const* name : { "message", "reason" }) {
                auto member = data->find(name);
                if (member == data->end() || !member->is_string())
                    continue;
                auto const& member_text = member->get_ref<std::string const&>();
                auto const detail = common::text::trim_unicode_white_space(member_text);
                if (detail.empty())
                    continue;
                text += "; agent detail: ";
                text += detail;
                break;
            }
        }
        auto code = error.find("code");
        if (code != error.end()) {
            // A code that is a string, a fraction or beyond the int64 range is left out of the
            // text.
            if (auto number = as_i64(*code))
                text = fmt::format("{} (code {})", text, *number);
        }
    }
    return text;
}

std::string acp_error_with_auth_hint(std::string_view text, std::vector<std::string> const& login_methods)
{
    if (login_methods.empty())
        return std::string(text);
    std::string const needle = fmt::format("(code {})", auth_required_code);
    bool counts = false;
    std::size_t from = 0;
    // The code counts only at the end of the text or before one of the known continuations, so an
    // agent message that merely quotes it in mid-sentence gets no hint. In "saw (code -32000)
    // twice; failed (code -32000)" the first match is passed over and the second, at the end,
    // counts.
    while (!counts) {
        auto const at = text.find(needle, from);
        if (at == std::string_view::npos)
            break;
        auto const rest = text.substr(at + needle.size());
        counts = rest.empty() || rest.starts_with(" \u2014 ") || rest.starts_with(" [ACP generation ")
            || rest.starts_with("; ");
        from = at + needle.size();
    }
    if (!counts)
        return std::string(text);
    std::string hinted(text);
    hinted += " \u2014 log in with the agent's own CLI first; it accepts: ";
    for (std::size_t i = 0; i < login_methods.size(); ++i) {
        if (i != 0)
            hinted += ", ";
        hinted += login_methods[i];
    }
    return hinted;
}

// The id is written as a bare number, the form acp_classify_line demands of a response's id. Id 1
// gives {"jsonrpc":"2.0","id":1,"method":…,"params":…}.
std::string acp_request_frame(std::uint64_t id, std::string_view method, Value const& params)
{
    std::string out = frame_start();
    out += R"(,"id":)";
    out += std::to_string(id);
    append_member(out, "method", method);
    append_member(out, "params", params);
    return out + '}';
}

std::string acp_notification_frame(std::string_view method, Value const& params)
{
    std::string out = frame_start();
    append_member(out, "method", method);
    append_member(out, "params", params);
    return out + '}';
}

// The id is a Value, not a number, because an agent may choose strings as ids and must get back
// the one it sent.
std::string acp_success_response_frame(Value const& id, Value const& result)
{
    std::string out = frame_start();
    append_member(out, "id", id);
    append_member(out, "result", result);
    return out + '}';
}

std::string acp_error_response_frame(Value const& id, AcpRpcError const& error)
{
    std::string out = frame_start();
    append_member(out, "id", id);
    append_member(out, "error", acp_rpc_error_to_json(error));
    return out + '}';
}

AcpIncomingLine acp_classify_line(std::string_view line)
{
    common::json::PullReader reader(line);
    auto const kind = reader.peek_kind();
    if (!kind)
        return AcpNotJson {};
    if (*kind != common::json::PullReader::Kind::Object) {
        // The rest of the line is still checked, so that "[1] x" is reported as not JSON and not
        // as an ignored frame.
        if (!reader.skip_value() || !reader.finish())
            return AcpNotJson {};
        return AcpIgnoredFrame {};
    }
    // Every member is checked, and only located: what a frame is depends on the last value of
    // five of its members, and the values themselves are built once the frame's kind is known.
    ValueText id;
    ValueText method;
    ValueText params;
    ValueText result;
    ValueText error;
    if (!reader.begin_object())
        return AcpNotJson {};
    for (;;) {
        auto name = reader.next_member();
        if (!name)
            return AcpNotJson {};
        // Two levels of result: an empty outer one is a syntax error, an empty inner one the end
        // of the object.
        if (!*name)
            break;
        auto const value = reader.skip_value_text();
        if (!value)
            return AcpNotJson {};
        auto const& text = *value;
        if (**name == "id")
            id = text;
        else if (**name == "method")
            method = text;
        else if (**name == "params")
            params = text;
        else if (**name == "result")
            result = text;
        else if (**name == "error")
            error = text;
    }
    if (!reader.finish())
        return AcpNotJson {};

    // An id of null is treated as absent, so a method sent with it becomes a notification that
    // gets no answer.
    bool const has_id = id.has_value() && id.text() != "null";
    // The opening quote shows that the method is a string before anything is built. A method
    // decides the kind first: with one present, "result" and "error" are not looked at. A method
    // that is no string falls through to the response checks.
    if (method.text().starts_with('"')) {
        std::string name = method.build().get<std::string>();
        if (has_id)
            return AcpIncomingRequest { id.build(), std::move(name), params };
        return AcpIncomingNotification { std::move(name), params };
    }
    // Only a whole number from 0 up can be the id of a call of the system: a minus sign, a string
    // or a structure never can, so only a number's text is built.
    if (!has_id || id.text().front() < '0' || id.text().front() > '9')
        return AcpIgnoredFrame {};
    Value const id_value = id.build();
    // A leading digit also admits texts such as 1.5, so the built value is checked again.
    if (!id_value.is_number_integer())
        return AcpIgnoredFrame {};
    auto const number = as_i64(id_value);
    if (!number || *number < 0)
        return AcpIgnoredFrame {};
    AcpIncomingResponse response;
    response.id = static_cast<std::uint64_t>(*number);
    response.is_failure = error.has_value();
    response.result = result;
    response.error = error;
    return response;
}

// Builds just the member it returns, from text lent by the line, so it must run while that line is
// still held.
std::expected<Value, std::string> acp_response_reply(AcpIncomingResponse const& response)
{
    if (response.is_failure)
        return std::unexpected(acp_agent_error_text(response.error.build()));
    return response.result.build();
}

std::string acp_ignored_line_log_text(std::string_view line)
{
    constexpr std::size_t max_characters = 200;
    // Replacing invalid bytes first gives decode_at the valid UTF-8 it depends on.
    std::string const decoded = common::text::utf8_lossy(line);
    std::size_t characters = 0;
    std::size_t at = 0;
    // Counts characters but moves by whole sequences, so the cut never falls inside one; 200
    // characters may be up to 800 bytes.
    while (at < decoded.size() && characters < max_characters) {
        std::size_t length = 0;
        decode_at(decoded, at, length);
        at += length;
        ++characters;
    }
    // A text of exactly 200 characters ends here too and gets no ellipsis.
    if (at >= decoded.size())
        return fmt::format("acp: ignoring non-JSON line from agent: {}", decoded);
    return fmt::format("acp: ignoring non-JSON line from agent: {}\u2026", std::string_view(decoded).substr(0, at));
}

}
