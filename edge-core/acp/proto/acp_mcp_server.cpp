/*
 * Turns JSON descriptors of MCP servers into typed values and back. Reading tries the tagged http
 * and sse shapes first and the untagged stdio shape second; a shape that does not fit yields
 * nullopt, and only when both attempts fail does the caller get the one untagged-enum text.
 * Writing picks the shape from the variant's alternative and emits the members the readers
 * require, even when a list is empty. Members the readers don't look up are not carried over. The
 * functions share no state.
 */
#include "edge-core/acp/proto/acp_mcp_server.h"

#include "common/json/json_messages.h"

#include <fmt/format.h>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// The pointer refers into `object`, so it holds only while that object lives and is not changed.
Value const* member(Value const& object, std::string_view name)
{
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> required_string(Value const& object, std::string_view name)
{
    auto const* value = member(object, name);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// "_meta": none when absent or null, the object when an object; any other kind fails the attempt.
bool read_meta(Value const& object, std::optional<Value>& meta)
{
    // Null and absent both leave `meta` unset, so a descriptor read with "_meta": null is written
    // back without the member.
    auto const* value = member(object, "_meta");
    if (value == nullptr || value->is_null())
        return true;
    if (!value->is_object())
        return false;
    meta = *value;
    return true;
}

// All or nothing: one bad entry rejects the whole list, and through it the descriptor. An empty
// array gives an empty vector, which differs from the nullopt of a missing list. Order and
// repeated names are kept.
std::optional<std::vector<McpNameValue>> read_name_values(Value const& object, std::string_view name)
{
    auto const* list = member(object, name);
    if (list == nullptr || !list->is_array())
        return std::nullopt;
    std::vector<McpNameValue> entries;
    for (auto const& element : *list) {
        if (!element.is_object())
            return std::nullopt;
        McpNameValue entry;
        auto entry_name = required_string(element, "name");
        auto entry_value = required_string(element, "value");
        if (!entry_name || !entry_value || !read_meta(element, entry.meta))
            return std::nullopt;
        entry.name = std::move(*entry_name);
        entry.value = std::move(*entry_value);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Serves both remote kinds, which have the same members; the alternative chosen by `Remote` is
// what remembers the tag for writing.
template <typename Remote>
std::optional<McpServer> read_remote(Value const& value)
{
    Remote server;
    auto name = required_string(value, "name");
    auto url = required_string(value, "url");
    auto headers = read_name_values(value, "headers");
    if (!name || !url || !headers || !read_meta(value, server.meta))
        return std::nullopt;
    server.name = std::move(*name);
    server.url = std::move(*url);
    server.headers = std::move(*headers);
    return McpServer(std::move(server));
}

// The tag is matched exactly, so "HTTP" is not taken as "http". A nullopt here is not final: the
// caller goes on to the stdio shape.
std::optional<McpServer> read_tagged(Value const& value)
{
    auto const* type = member(value, "type");
    if (type == nullptr || !type->is_string())
        return std::nullopt;
    if (*type == "http")
        return read_remote<McpServerHttp>(value);
    if (*type == "sse")
        return read_remote<McpServerSse>(value);
    return std::nullopt;
}

// Never looks at "type": an object tagged "http" without a "url" still reads as stdio if it has
// name, command, args and env, and is then written without the tag.
std::optional<McpServer> read_stdio(Value const& value)
{
    McpServerStdio server;
    auto name = required_string(value, "name");
    auto command = required_string(value, "command");
    auto const* args = member(value, "args");
    auto env = read_name_values(value, "env");
    if (!name || !command || args == nullptr || !args->is_array() || !env || !read_meta(value, server.meta))
        return std::nullopt;
    for (auto const& arg : *args) {
        if (!arg.is_string())
            return std::nullopt;
        server.args.push_back(arg.get<std::string>());
    }
    server.name = std::move(*name);
    server.command = std::move(*command);
    server.env = std::move(*env);
    return McpServer(std::move(server));
}

// Starting from an explicit array makes no entries come out as [], which read_name_values accepts
// when the descriptor is read again.
Value name_values_to_json(std::vector<McpNameValue> const& entries)
{
    Value list = Value::array();
    for (auto const& entry : entries) {
        Value object = Value::object();
        object["name"] = entry.name;
        object["value"] = entry.value;
        if (entry.meta)
            object["_meta"] = *entry.meta;
        list.push_back(std::move(object));
    }
    return list;
}

template <typename Remote>
Value remote_to_json(char const* type, Remote const& server)
{
    Value object = Value::object();
    object["type"] = type;
    object["name"] = server.name;
    object["url"] = server.url;
    acp_headers_field_to_json(object, server.headers);
    if (server.meta)
        object["_meta"] = *server.meta;
    return object;
}

}

std::expected<McpServer, std::string> acp_mcp_server_from_json(Value const& value)
{
    if (value.is_object()) {
        if (auto tagged = read_tagged(value))
            return std::move(*tagged);
        if (auto stdio = read_stdio(value))
            return std::move(*stdio);
    }
    return std::unexpected(common::json::no_untagged_variant("McpServer"));
}

Value acp_mcp_server_to_json(McpServer const& server)
{
    if (auto const* http = std::get_if<McpServerHttp>(&server))
        return remote_to_json("http", *http);
    if (auto const* sse = std::get_if<McpServerSse>(&server))
        return remote_to_json("sse", *sse);
    // Stdio is the alternative left after the two checks above; another type added to McpServer
    // needs its own branch before this, or std::get throws.
    auto const& stdio = std::get<McpServerStdio>(server);
    Value object = Value::object();
    object["name"] = stdio.name;
    object["command"] = stdio.command;
    object["args"] = Value::array();
    for (auto const& arg : stdio.args)
        object["args"].push_back(arg);
    object["env"] = name_values_to_json(stdio.env);
    if (stdio.meta)
        object["_meta"] = *stdio.meta;
    return object;
}

// Stops at the first bad descriptor and drops those already read. With three values of which the
// second is bad, the text starts with "mcp server 1: ".
std::expected<std::vector<McpServer>, std::string> deserialize_mcp_servers(std::vector<Value> const& values)
{
    std::vector<McpServer> servers;
    for (std::size_t position = 0; position < values.size(); ++position) {
        auto server = acp_mcp_server_from_json(values[position]);
        if (!server)
            return std::unexpected(fmt::format("mcp server {}: {}", position, server.error()));
        servers.push_back(std::move(*server));
    }
    return servers;
}

void acp_mcp_servers_field_to_json(Value& object, std::string_view key, std::vector<McpServer> const& servers)
{
    Value list = Value::array();
    for (auto const& server : servers)
        list.push_back(acp_mcp_server_to_json(server));
    // Assignment replaces a value already held under `key`.
    object[std::string(key)] = std::move(list);
}

void acp_headers_field_to_json(Value& object, std::vector<HttpHeader> const& headers)
{
    object["headers"] = name_values_to_json(headers);
}

std::optional<Value> json_get_field_cloned(Value const& value, std::string_view key)
{
    if (!value.is_object())
        return std::nullopt;
    auto const* found = member(value, key);
    // Only null counts as missing: false, 0 and "" are returned as values.
    if (found == nullptr || found->is_null())
        return std::nullopt;
    return *found;
}

}
