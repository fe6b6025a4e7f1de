#include "edge-core/ws/cookbook/cookbook_request.h"

#include "common/crypto/sha256.h"
#include "common/json/json_writer.h"
#include "common/url/url.h"

#include <algorithm>
#include <initializer_list>

#ifndef ZARN_EDGE_VERSION
#define ZARN_EDGE_VERSION "0.0.0"
#endif

namespace zarn::edge::cookbook {

namespace json = common::json;

namespace {

std::unexpected<std::string> failure(std::string_view code)
{
    return std::unexpected(std::string(code));
}

constexpr std::string_view invalid_request = "invalid_request";
constexpr std::string_view invalid_connection = "invalid_connection";
constexpr std::string_view device_not_manageable = "device_not_manageable";

bool is_lower_hex_digest(std::string_view text)
{
    return text.size() == 64
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_kit_version(std::string_view text)
{
    return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

bool has_only_members(json::Value const& object, std::initializer_list<std::string_view> names)
{
    for (auto const& [name, member] : object.items()) {
        if (std::ranges::find(names, name) == names.end())
            return false;
    }
    return true;
}

// A required string member; none when it is missing or not a string.
std::optional<std::string> string_member(json::Value const& object, std::string_view name)
{
    auto const found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Reads the message as a request record: member types only, no value rules beyond them.
std::optional<CookbookRequest> read_request(json::Value const& message)
{
    if (!has_only_members(
            message, { "type", "request_id", "protocol", "operation", "execution_id", "expected", "start" }))
        return std::nullopt;
    CookbookRequest request;
    auto request_id = string_member(message, "request_id");
    auto operation = string_member(message, "operation");
    auto execution_id = string_member(message, "execution_id");
    if (!string_member(message, "type") || !request_id || !operation || !execution_id)
        return std::nullopt;
    auto const protocol = message.find("protocol");
    if (protocol == message.end() || !protocol->is_number_integer())
        return std::nullopt;
    bool const is_byte = protocol->is_number_unsigned()
        ? protocol->get<std::uint64_t>() <= 255
        : protocol->get<std::int64_t>() >= 0 && protocol->get<std::int64_t>() <= 255;
    if (!is_byte)
        return std::nullopt;
    request.request_id = std::move(*request_id);
    request.operation = std::move(*operation);
    request.execution_id = std::move(*execution_id);

    auto const expected = message.find("expected");
    if (expected == message.end() || !expected->is_object()
        || !has_only_members(*expected, { "api_url", "user_id", "tenant_id", "device_id" }))
        return std::nullopt;
    auto api_url = string_member(*expected, "api_url");
    auto user_id = string_member(*expected, "user_id");
    auto tenant_id = string_member(*expected, "tenant_id");
    auto device_id = string_member(*expected, "device_id");
    if (!api_url || !user_id || !tenant_id || !device_id)
        return std::nullopt;
    request.expected
        = KitIdentity { std::move(*api_url), std::move(*user_id), std::move(*tenant_id), std::move(*device_id) };

    auto const start = message.find("start");
    if (start == message.end() || start->is_null())
        return request;
    if (!start->is_object()
        || !has_only_members(*start, { "name", "version", "archive_sha256", "action", "answers", "digest" }))
        return std::nullopt;
    KitStart part;
    auto name = string_member(*start, "name");
    auto version = string_member(*start, "version");
    auto archive_sha256 = string_member(*start, "archive_sha256");
    auto action = string_member(*start, "action");
    auto const answers = start->find("answers");
    if (!name || !version || !archive_sha256 || !action || answers == start->end())
        return std::nullopt;
    part.name = std::move(*name);
    part.version = std::move(*version);
    part.archive_sha256 = std::move(*archive_sha256);
    part.action = std::move(*action);
    // Any JSON value reads here; the start rules below want an object. What the object holds is
    // the kit's business, so no member rule reaches inside it.
    part.answers = *answers;
    auto const digest = start->find("digest");
    if (digest != start->end() && !digest->is_null()) {
        if (!digest->is_string())
            return std::nullopt;
        part.digest = digest->get<std::string>();
    }
    request.start = std::move(part);
    return request;
}

bool meets_start_rules(KitStart const& start)
{
    if (!is_kit_token(start.name) || !is_kit_version(start.version) || !is_lower_hex_digest(start.archive_sha256))
        return false;
    if (start.action != "preview" && start.action != "install")
        return false;
    if (!start.answers.is_object())
        return false;
    if (start.action == "install" && !(start.digest && is_lower_hex_digest(*start.digest)))
        return false;
    return true;
}

// {"api_url","user_id","tenant_id","device_id"}, in this order.
json::Value identity_value(KitIdentity const& identity)
{
    json::Value value = json::Value::object();
    value["api_url"] = identity.api_url;
    value["user_id"] = identity.user_id;
    value["tenant_id"] = identity.tenant_id;
    value["device_id"] = identity.device_id;
    return value;
}

std::string without_trailing_slashes(std::string_view text)
{
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

}

bool is_kit_token(std::string_view text)
{
    return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<std::string> cookbook_request_id(json::Value const& message)
{
    if (!message.is_object())
        return std::nullopt;
    auto id = string_member(message, "request_id");
    if (!id || !is_kit_token(*id))
        return std::nullopt;
    return id;
}

bool connection_has_device(std::vector<std::pair<std::string, std::string>> const& pairs, std::string_view device_id)
{
    return std::ranges::any_of(
        pairs, [&](auto const& pair) { return pair.first == "device_id" && pair.second == device_id; });
}

bool connection_is_manageable(std::vector<std::pair<std::string, std::string>> const& pairs)
{
    return std::ranges::any_of(
        pairs, [](auto const& pair) { return pair.first == "acp_manageable" && pair.second == "true"; });
}

std::expected<CheckedCookbookRequest, std::string> check_cookbook_request(
    json::Value const& message, std::string_view connection_url, std::size_t max_request_bytes)
{
    if (json::write(message).size() > max_request_bytes)
        return failure("request_too_large");
    auto read = read_request(message);
    if (!read)
        return failure(invalid_request);
    CookbookRequest& request = *read;
    if (message["protocol"] != 1 || message["type"] != "cookbook_request")
        return failure("unsupported_protocol");
    for (auto const* token :
        { &request.execution_id, &request.request_id, &request.expected.user_id, &request.expected.tenant_id }) {
        if (!is_kit_token(*token))
            return failure(invalid_request);
    }

    // The connection itself proves where the request came from.
    auto url = common::url::parse_url(connection_url);
    if (!url)
        return failure(invalid_connection);
    if (!url->username.empty() || !url->password.empty())
        return failure(invalid_connection);
    auto const pairs = common::url::parse_form_urlencoded(url->query.value_or(""));
    if (!connection_has_device(pairs, request.expected.device_id) || !connection_is_manageable(pairs))
        return failure(device_not_manageable);
    if (url->scheme == "ws")
        url->scheme = "http";
    else if (url->scheme == "wss")
        url->scheme = "https";
    else
        return failure(invalid_connection);
    if (url->has_opaque_path || url->path.size() < 3 || !url->path.ends_with("/ws"))
        return failure(invalid_connection);
    std::string const base_path = url->path.substr(0, url->path.size() - 3);
    url->query.reset();
    url->fragment.reset();
    url->path = base_path + "/api";
    if (url->href() != without_trailing_slashes(request.expected.api_url))
        return failure("identity_mismatch");

    CheckedCookbookRequest checked;
    if (request.operation == "capabilities" || request.operation == "status" || request.operation == "cancel") {
        if (request.start)
            return failure(invalid_request);
    } else if (request.operation == "start") {
        if (!request.start || !meets_start_rules(*request.start))
            return failure(invalid_request);
        url->path = base_path + "/docs/cookbooks/" + request.start->name + "-" + request.start->version + ".zip";
        checked.archive_url = url->href();
    } else {
        return failure(invalid_request);
    }
    checked.request = std::move(request);
    return checked;
}

std::string cookbook_identity_hash(KitIdentity const& identity)
{
    return common::crypto::sha256_hex(json::write(identity_value(identity)));
}

json::Value start_value(KitStart const& start)
{
    json::Value value = json::Value::object();
    value["name"] = start.name;
    value["version"] = start.version;
    value["archive_sha256"] = start.archive_sha256;
    value["action"] = start.action;
    value["answers"] = start.answers;
    value["digest"] = start.digest ? json::Value(*start.digest) : json::Value(nullptr);
    return value;
}

json::Value kit_request_value(KitStart const& start, KitIdentity const& identity)
{
    json::Value value = json::Value::object();
    value["action"] = start.action;
    value["answers"] = start.answers;
    value["digest"] = start.digest ? json::Value(*start.digest) : json::Value(nullptr);
    value["expected"] = identity_value(identity);
    return value;
}

json::Value cookbook_capabilities()
{
    json::Value capabilities = json::Value::object();
    capabilities["protocol"] = 1;
    capabilities["state"] = "ready";
    capabilities["edge_version"] = ZARN_EDGE_VERSION;
    return capabilities;
}

std::string cookbook_result_text(std::string_view request_id, std::expected<json::Value, std::string> const& answer)
{
    json::Value reply = json::Value::object();
    reply["action"] = "cookbook_result";
    reply["protocol"] = 1;
    reply["request_id"] = std::string(request_id);
    if (answer) {
        reply["receipt"] = *answer;
    } else {
        reply["error"] = answer.error();
        reply["error_code"] = answer.error();
    }
    return json::write(reply);
}

}
