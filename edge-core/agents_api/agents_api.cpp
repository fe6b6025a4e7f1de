/*
 * Finds the agent bound to a device and channel in the account's list, or creates it when the list
 * holds none. Both ensure tasks build their create body and hand it to one shared routine, which
 * runs the list request and then, only after a readable list without a match, the create request.
 * Each request goes through the same builder, exchange and strict JSON decoding, and failures come
 * back as text rather than exceptions of this code's own. No state is held between calls.
 */
#include "edge-core/agents_api/agents_api.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"
#include "common/text/utf8.h"

#include <fmt/format.h>

namespace zarn::edge {

namespace {

namespace json = common::json;
namespace http = common::http;

// Joined to the API address without adding or removing a slash, so an address that ends in a slash
// yields a double slash.
constexpr std::string_view agents_path = "/me/agents";

// Keeps the member present in the output even without a value, so readers see null and not a
// missing key.
json::Value optional_text(std::optional<std::string> const& text)
{
    return text ? json::Value(*text) : json::Value();
}

// A header value holding anything but tab and printable ASCII is refused before anything is sent;
// the text names the header, never its value.
std::expected<void, std::string> check_header_value(std::string_view name, std::string_view value)
{
    for (char const c : value) {
        // The cast gives a range of 0 to 255 whether or not char is signed: the UTF-8 byte 0xC3
        // compares as 195 and fails the upper bound. A line feed (0x0A) fails the lower one, so a
        // value cannot start a new header line.
        auto const byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e))
            return std::unexpected(fmt::format(
                "agent request failed: the value of header '{}' holds a character other than tab and printable ASCII",
                name));
    }
    return {};
}

// Builds what the list and create requests share. Authorization must stay the first header,
// because exchange checks the front entry; callers append their own headers after it.
http::HttpRequest agents_request(
    AgentsApiSettings const& settings, std::string method, std::string_view api_url, std::string_view token)
{
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = fmt::format("{}{}", api_url, agents_path);
    request.headers.push_back({ "Authorization", fmt::format("Bearer {}", token) });
    request.timeouts.connect_timeout = settings.connect_timeout;
    request.timeouts.stall_timeout = settings.read_timeout;
    // One byte is enough to count as progress, so a slow but moving reply is ended by the total
    // timeout, not by the stall timeout.
    request.timeouts.stall_min_bytes = 1;
    request.timeouts.total_timeout = settings.request_deadline;
    request.redirects.max_redirects = settings.max_redirects;
    request.trust = settings.trust;
    request.proxy_url = std::nullopt;
    request.max_body_bytes = settings.max_body_bytes;
    return request;
}

// Runs the request. Success: a reply of status below 400 with its body read whole. Failure: the
// command's error text for the list ("decode agents") or the create ("decode agent") request.
std::expected<std::string, std::string> exchange(
    http::HttpClient const& client, http::HttpRequest const& request, std::string_view decode_label)
{
    // Needs a request with at least one header. Only the front value is checked, as it is the one
    // that carries caller-supplied text.
    auto const token_check = check_header_value("Authorization", request.headers.front().value);
    if (!token_check)
        return std::unexpected(token_check.error());
    auto result = client.perform(request);
    // An unfollowed redirect status also counts as success here and is left to the JSON decoding
    // to accept or refuse.
    if (result && result->status < 400)
        return std::move(result->body);
    // A reply whose body could not be read after a success head is a reply that cannot be decoded.
    if (!result && result.error().status && *result.error().status < 400)
        return std::unexpected(fmt::format("{}: {}", decode_label, result.error().text));
    // What remains is a status of 400 or more, with or without its body, or a failure that never
    // got a status.
    return std::unexpected(agent_request_error_text(result));
}

// Parses the text, then lets `read` pick out the fields. Both steps fail with the same prefix, so
// a syntax error and a missing member read alike up to the detail.
template <typename T>
std::expected<T, std::string> decode(
    std::string_view body, std::string_view decode_label, std::expected<T, std::string> (*read)(json::Value const&))
{
    json::ParseOptions options;
    // A repeated member fails the parse; otherwise which of two "id" values wins would depend on
    // the parser.
    options.duplicates = json::DuplicateMembers::Reject;
    auto parsed = json::parse(body, options);
    if (!parsed)
        return std::unexpected(fmt::format("{}: Failed to read JSON: {}", decode_label, parsed.error().to_string()));
    auto value = read(*parsed);
    if (!value)
        return std::unexpected(fmt::format("{}: Failed to read JSON: {}", decode_label, value.error()));
    return value;
}

}

// Fields are checked in the order written and the first bad one ends the reading, so the error
// names a single problem.
std::expected<AgentInfo, std::string> read_agent_info(json::Value const& value)
{
    auto reader = json::ObjectReader::create(value, "struct AgentInfo");
    if (!reader)
        return std::unexpected(std::move(reader).error());
    AgentInfo agent;
    auto id = reader->required<std::string>("id");
    if (!id)
        return std::unexpected(std::move(id).error());
    auto name = reader->required<std::string>("name");
    if (!name)
        return std::unexpected(std::move(name).error());
    // Two layers: the outer result fails on a value of the wrong type, while the inner optional is
    // empty for an absent one.
    auto model = reader->optional<std::string>("model");
    if (!model)
        return std::unexpected(std::move(model).error());
    auto device = reader->optional<std::string>("edge_device_id");
    if (!device)
        return std::unexpected(std::move(device).error());
    auto channel = reader->optional<std::string>("channel_type");
    if (!channel)
        return std::unexpected(std::move(channel).error());
    // Initialised by position, so the order must follow the fields of AgentInfo. The last three
    // share a type, and swapping them would still compile.
    return AgentInfo { std::move(*id), std::move(*name), std::move(*model), std::move(*device), std::move(*channel) };
}

// One malformed record refuses the whole list, even if another record would have matched. An empty
// array is a valid, empty list.
std::expected<std::vector<AgentInfo>, std::string> read_agents_list(json::Value const& value)
{
    auto reader = json::ObjectReader::create(value, "struct AgentsList");
    if (!reader)
        return std::unexpected(std::move(reader).error());
    auto agents = reader->required_array("agents");
    if (!agents)
        return std::unexpected(std::move(agents).error());
    std::vector<AgentInfo> list;
    list.reserve((*agents)->size());
    // The result wraps a pointer to the array, hence the double dereference.
    for (auto const& element : **agents) {
        auto agent = read_agent_info(element);
        if (!agent)
            return std::unexpected(std::move(agent).error());
        list.push_back(std::move(*agent));
    }
    return list;
}

json::Value agent_info_json(AgentInfo const& agent)
{
    json::Value value = json::Value::object();
    value["id"] = agent.id;
    value["name"] = agent.name;
    value["model"] = optional_text(agent.model);
    value["edge_device_id"] = optional_text(agent.edge_device_id);
    value["channel_type"] = optional_text(agent.channel_type);
    return value;
}

json::Value ensured_agent_json(EnsuredAgent const& ensured)
{
    json::Value value = json::Value::object();
    value["agent"] = agent_info_json(ensured.agent);
    value["created"] = ensured.created;
    return value;
}

// Sends no channel type. A record that comes back without one still matches the later search for
// "text", so the agent is reused.
json::Value edge_agent_create_body(
    std::string_view name, std::string_view device_id, std::string_view model, std::string_view thinking)
{
    json::Value body = json::Value::object();
    body["name"] = std::string(name);
    body["description"] = "Autogen By Zarn Desktop";
    body["edge_device_id"] = std::string(device_id);
    body["model"] = std::string(model);
    body["thinking_effort"] = std::string(thinking);
    return body;
}

json::Value transcription_agent_create_body(
    std::string_view name, std::string_view device_id, std::optional<std::string_view> language)
{
    json::Value body = json::Value::object();
    body["name"] = std::string(name);
    body["description"] = "Autogen By Zarn Desktop";
    body["edge_device_id"] = std::string(device_id);
    // Must equal the channel that ensure_transcription_agent_task searches for, or a later call
    // would not recognise the agent it created.
    body["channel_type"] = "transcription";
    // Without a language the whole "transcription_config" member is left out, not sent empty.
    if (language) {
        json::Value config = json::Value::object();
        config["language"] = std::string(*language);
        body["transcription_config"] = std::move(config);
    }
    return body;
}

std::string agent_request_error_text(http::HttpResult const& failed)
{
    std::optional<int> status;
    std::string body;
    if (failed) {
        status = failed->status;
        // The body can hold any bytes; invalid UTF-8 is replaced so that the message stays valid
        // text.
        body = common::text::utf8_lossy(failed->body);
    } else if (failed.error().status && *failed.error().status >= 400) {
        // The head arrived but the body could not be read whole (too long, cut off): no body text.
        status = failed.error().status;
    }
    // An empty status implies that `failed` holds an error, which makes reading it here valid. A
    // reply of 502 whose body was cut off does have a status and ends as "agent request failed
    // (502): " with nothing after it.
    if (!status)
        return fmt::format("agent request failed: {}", failed.error().text);
    if (*status == 400 || *status == 404)
        return fmt::format(
            "agent request failed ({}): {} — is this device registered? the node must connect to Zarn at least once first",
            *status, body);
    return fmt::format("agent request failed ({}): {}", *status, body);
}

std::expected<std::optional<AgentInfo>, std::string> agents_fetch_list(http::HttpClient const& client,
    AgentsApiSettings const& settings, std::string_view api_url, std::string_view token, std::string_view device_id,
    std::string_view channel_type)
{
    auto const request = agents_request(settings, "GET", api_url, token);
    auto body = exchange(client, request, "decode agents");
    if (!body)
        return std::unexpected(std::move(body).error());
    auto agents = decode<std::vector<AgentInfo>>(*body, "decode agents", &read_agents_list);
    if (!agents)
        return std::unexpected(std::move(agents).error());
    for (auto& agent : *agents) {
        // The view points into the record, so the record may be moved only after the comparison. A
        // record without a channel matches a search for "text" but not one for "transcription";
        // one without a device id matches neither.
        std::string_view const channel = agent.channel_type ? std::string_view(*agent.channel_type) : "text";
        if (agent.edge_device_id && *agent.edge_device_id == device_id && channel == channel_type)
            return std::optional<AgentInfo>(std::move(agent));
    }
    // No match is a success holding an empty optional, which lets ensure_agent tell it from a
    // failed request.
    return std::optional<AgentInfo> {};
}

std::expected<AgentInfo, std::string> agents_create(http::HttpClient const& client, AgentsApiSettings const& settings,
    std::string_view api_url, std::string_view token, json::Value const& body)
{
    auto request = agents_request(settings, "POST", api_url, token);
    request.headers.push_back({ "Content-Type", "application/json" });
    request.body = json::write(body);
    auto reply = exchange(client, request, "decode agent");
    if (!reply)
        return std::unexpected(std::move(reply).error());
    return decode<AgentInfo>(*reply, "decode agent", &read_agent_info);
}

namespace {

// A failed list ends the call without a create request, since an agent may exist that could not be
// seen and creating would duplicate it.
std::expected<EnsuredAgent, std::string> ensure_agent(http::HttpClient const& client, AgentsApiSettings const& settings,
    std::string_view api_url, std::string_view token, std::string_view device_id, std::string_view channel_type,
    json::Value const& create_body)
{
    auto found = agents_fetch_list(client, settings, api_url, token, device_id, channel_type);
    if (!found)
        return std::unexpected(std::move(found).error());
    if (*found)
        return EnsuredAgent { std::move(**found), false };
    auto created = agents_create(client, settings, api_url, token, create_body);
    if (!created)
        return std::unexpected(std::move(created).error());
    return EnsuredAgent { std::move(*created), true };
}

}

std::expected<EnsuredAgent, std::string> ensure_edge_agent_task(
    http::HttpClient const& client, AgentsApiSettings const& settings, EdgeAgentRequest const& request)
{
    // Built before the list request and unused when an agent is found. The same device id goes
    // into the body and the search, so a created agent can be found again.
    auto const body = edge_agent_create_body(request.name, request.device_id, request.model, request.thinking);
    return ensure_agent(client, settings, request.api_url, request.token, request.device_id, "text", body);
}

std::expected<EnsuredAgent, std::string> ensure_transcription_agent_task(
    http::HttpClient const& client, AgentsApiSettings const& settings, TranscriptionAgentRequest const& request)
{
    // Only a view of the request's string, which outlives this call.
    std::optional<std::string_view> language;
    if (request.language)
        language = *request.language;
    auto const body = transcription_agent_create_body(request.name, request.device_id, language);
    return ensure_agent(client, settings, request.api_url, request.token, request.device_id, "transcription", body);
}

}
