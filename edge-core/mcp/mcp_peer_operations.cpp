/*
 * Asks a peer for tools, resources, tool calls and resource contents, and turns the JSON replies
 * into typed or checked values. Both listings run through list_pages, which gathers raw items over
 * all pages before the caller converts them, so one malformed item fails the whole listing. The
 * call and read coroutines return the reply unexamined; tool_call_output and resource_read_result
 * are the separate step that checks its shape. Nothing is kept between calls: each coroutine holds
 * its own peer and parameters for as long as it runs.
 */
#include "edge-core/mcp/mcp_peer_operations.h"

#include "common/async/timeout.h"

#include <set>

namespace zarn::edge::mcp {

namespace asio = boost::asio;
using common::json::Value;

namespace {

// A member of the wrong type counts as absent: a "title" of 5 gives nullopt and does not fail the
// listing. Members that must be there are tested with is_text first.
std::optional<std::string> optional_text(Value const& object, std::string_view key)
{
    auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

bool is_text(Value const& object, std::string_view key)
{
    auto member = object.find(key);
    return member != object.end() && member->is_string();
}

// Absent and null both pass; only a present value of another type, such as an array, is refused.
bool is_optional_object(Value const& object, std::string_view key)
{
    auto member = object.find(key);
    return member == object.end() || member->is_null() || member->is_object();
}

// One text or blob resource content.
bool is_resource_contents(Value const& item)
{
    // Either form of content is enough, and an item carrying both passes. "mimeType" is not looked
    // at here.
    return item.is_object() && is_text(item, "uri") && (is_text(item, "text") || is_text(item, "blob"));
}

// The type decides which members must be texts; further members are not examined. An unknown type
// yields false, which makes tool_call_output refuse the whole result and not just that item.
bool is_content_item(Value const& item)
{
    if (!item.is_object() || !is_text(item, "type"))
        return false;
    // Borrows the string inside `item`. The is_text test above must come first, as it proves that
    // the member exists and is a string.
    auto const& type = item["type"].get_ref<std::string const&>();
    if (type == "text")
        return is_text(item, "text");
    if (type == "image" || type == "audio")
        return is_text(item, "data") && is_text(item, "mimeType");
    if (type == "resource") {
        auto resource = item.find("resource");
        return resource != item.end() && is_resource_contents(*resource);
    }
    if (type == "resource_link")
        return is_text(item, "uri") && is_text(item, "name");
    return false;
}

// Every page of a listing: the items under `key`, in order.
asio::awaitable<std::expected<std::vector<Value>, std::string>> list_pages(
    McpPeer peer, std::string method, std::string key)
{
    std::vector<Value> items;
    // Holds every cursor received so far and not just the last one, so a longer cycle such as "a",
    // "b", "a" is noticed too.
    std::set<std::string> seen_cursors;
    std::optional<std::string> cursor;
    for (;;) {
        // Stays null for the first page, when there is no cursor to send yet.
        Value params;
        if (cursor) {
            params = Value::object();
            params["cursor"] = *cursor;
        }
        auto requesting = peer.request(method, std::move(params));
        auto page = co_await std::move(requesting);
        if (!page)
            co_return std::unexpected(std::move(page).error());
        auto list = page->find(key);
        if (list == page->end() || !list->is_array())
            co_return std::unexpected(std::string(mcp_unexpected_response));
        for (auto& item : *list)
            items.push_back(std::move(item));
        // A missing, null or non-text cursor marks the last page and is no error.
        auto next = page->find("nextCursor");
        if (next == page->end() || !next->is_string())
            co_return items;
        cursor = next->get<std::string>();
        // The page just read is already in `items`, so it is kept when its cursor turns out to be
        // a repeat. With the cursors "a", "b", "a", three requests are made and the items of all
        // three pages are returned.
        if (!seen_cursors.insert(*cursor).second)
            co_return items;
    }
}

}

asio::awaitable<std::expected<std::vector<McpToolInfo>, std::string>> list_all_tools(McpPeer peer)
{
    auto listing = list_pages(std::move(peer), "tools/list", "tools");
    auto listed = co_await std::move(listing);
    if (!listed)
        co_return std::unexpected(std::move(listed).error());
    std::vector<McpToolInfo> tools;
    tools.reserve(listed->size());
    for (auto& tool : *listed) {
        // Only the name is required. Returning here drops the tools converted so far, so the
        // caller gets a full list or an error.
        if (!tool.is_object() || !is_text(tool, "name"))
            co_return std::unexpected(std::string(mcp_unexpected_response));
        McpToolInfo info;
        info.name = tool["name"].get<std::string>();
        info.description = optional_text(tool, "description").value_or("");
        auto schema = tool.find("inputSchema");
        // A missing or non-object schema becomes {}, so `input_schema` is an object for each
        // listed tool. The schema can be moved because `listed` belongs to this coroutine.
        info.input_schema = schema != tool.end() && schema->is_object() ? std::move(*schema) : Value::object();
        tools.push_back(std::move(info));
    }
    co_return tools;
}

asio::awaitable<std::expected<std::vector<McpResourceInfo>, std::string>> list_all_resources(McpPeer peer)
{
    auto listing = list_pages(std::move(peer), "resources/list", "resources");
    auto listed = co_await std::move(listing);
    if (!listed)
        co_return std::unexpected(std::move(listed).error());
    std::vector<McpResourceInfo> resources;
    resources.reserve(listed->size());
    for (auto const& resource : *listed) {
        // Resources need both a uri and a name. The other texts stay nullopt when absent, whereas
        // a tool's missing description becomes "".
        if (!resource.is_object() || !is_text(resource, "uri") || !is_text(resource, "name"))
            co_return std::unexpected(std::string(mcp_unexpected_response));
        resources.push_back(McpResourceInfo {
            .server = {},
            .uri = resource["uri"].get<std::string>(),
            .name = resource["name"].get<std::string>(),
            .title = optional_text(resource, "title"),
            .description = optional_text(resource, "description"),
            .mime_type = optional_text(resource, "mimeType"),
        });
    }
    co_return resources;
}

// A tool that reports failure through "isError" still arrives as a value here; the error side
// carries only the client's text. Arguments that are no object are dropped without an error and
// the call is sent all the same.
asio::awaitable<std::expected<Value, std::string>> mcp_peer_call_tool(McpPeer peer, std::string name, Value arguments)
{
    Value params = Value::object();
    params["name"] = std::move(name);
    if (arguments.is_object())
        params["arguments"] = std::move(arguments);
    auto requesting = peer.request("tools/call", std::move(params));
    auto reply = co_await std::move(requesting);
    co_return reply;
}

// The outer optional tells whether the limit passed, the inner expected how the request itself
// ended. Callers must test them in that order.
asio::awaitable<std::optional<std::expected<Value, std::string>>> timeout_call_tool_request(
    std::chrono::milliseconds limit, asio::awaitable<std::expected<Value, std::string>> request)
{
    auto bounded = co_await common::async::with_timeout(limit, std::move(request));
    if (!bounded)
        co_return std::nullopt;
    co_return std::move(*bounded);
}

asio::awaitable<std::expected<Value, std::string>> mcp_peer_read_resource(McpPeer peer, std::string uri)
{
    Value params = Value::object();
    params["uri"] = std::move(uri);
    auto requesting = peer.request("resources/read", std::move(params));
    auto reply = co_await std::move(requesting);
    co_return reply;
}

// An empty content array is valid, a missing one is not. A result with "isError": true is still
// returned as a value, with the flag set.
std::expected<McpToolCallOutput, std::string> tool_call_output(Value const& result)
{
    auto content = result.find("content");
    if (content == result.end() || !content->is_array())
        return std::unexpected(std::string(invalid_tool_result));
    for (auto const& item : *content) {
        if (!is_content_item(item))
            return std::unexpected(std::string(invalid_tool_result));
    }
    bool is_error = false;
    // Absent and null both mean no error; a text such as "true" fails the result.
    if (auto flag = result.find("isError"); flag != result.end() && !flag->is_null()) {
        if (!flag->is_boolean())
            return std::unexpected(std::string(invalid_tool_result));
        is_error = flag->get<bool>();
    }
    return McpToolCallOutput { *content, is_error };
}

// Copies only the members named below into a new object, so anything else the server sent is
// dropped. Optional members that are null are left out, while a wrong type fails the read.
std::expected<Value, std::string> resource_read_result(Value const& result)
{
    auto contents = result.find("contents");
    if (contents == result.end() || !contents->is_array() || !is_optional_object(result, "_meta"))
        return std::unexpected(std::string(invalid_resource_result));
    for (auto const& item : *contents) {
        if (!is_resource_contents(item))
            return std::unexpected(std::string(invalid_resource_result));
    }
    Value read = Value::object();
    if (auto type = result.find("resultType"); type != result.end() && !type->is_null()) {
        if (!type->is_string())
            return std::unexpected(std::string(invalid_resource_result));
        read["resultType"] = *type;
    }
    if (auto ttl = result.find("ttlMs"); ttl != result.end() && !ttl->is_null()) {
        // Fractions and texts are refused: 300 passes, 1.5 and "300" do not.
        if (!ttl->is_number_integer())
            return std::unexpected(std::string(invalid_resource_result));
        read["ttlMs"] = *ttl;
    }
    if (auto scope = result.find("cacheScope"); scope != result.end() && !scope->is_null()) {
        if (!scope->is_string() || (*scope != "private" && *scope != "public"))
            return std::unexpected(std::string(invalid_resource_result));
        read["cacheScope"] = *scope;
    }
    read["contents"] = *contents;
    // A null "_meta" passed the check at the top but is omitted here, so the output has an object
    // or no such member.
    if (auto meta = result.find("_meta"); meta != result.end() && meta->is_object())
        read["_meta"] = *meta;
    return read;
}

// The key is "input_schema", unlike the "inputSchema" of the protocol. `server` is written as it
// stands, thus "" unless the caller has set it after list_all_tools.
Value tool_info_json(McpToolInfo const& tool)
{
    Value object = Value::object();
    object["server"] = tool.server;
    object["name"] = tool.name;
    object["description"] = tool.description;
    object["input_schema"] = tool.input_schema;
    return object;
}

// Absent optional texts are written as null, so each key is present in the output whatever the
// server sent.
Value resource_info_json(McpResourceInfo const& resource)
{
    Value object = Value::object();
    object["server"] = resource.server;
    object["uri"] = resource.uri;
    object["name"] = resource.name;
    object["title"] = resource.title ? Value(*resource.title) : Value();
    object["description"] = resource.description ? Value(*resource.description) : Value();
    object["mime_type"] = resource.mime_type ? Value(*resource.mime_type) : Value();
    return object;
}

}
