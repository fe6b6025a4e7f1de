/*
 * Builds the answer to tools/list from the local servers' tools, the user's filters and the
 * built-in tools. The coroutine gathers the inputs, a plain function merges them into descriptors
 * and a route table, and the routes are stored in EdgeToolServices before the descriptors are
 * returned. Built-in tools get descriptors but no routes.
 */
#include "edge-core/ws/edge_tool_catalogue.h"

#include "common/logging/logging.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/ws/edge_secret_tools.h"

#include <algorithm>
#include <functional>

namespace zarn::edge {

namespace asio = boost::asio;
using common::json::Value;

namespace {

// For tools without arguments: an object schema whose properties are present but empty.
Value empty_object_schema()
{
    return Value { { "type", "object" }, { "properties", Value::object() } };
}

Value secret_http_request_schema()
{
    Value properties = Value::object();
    properties["reference"] = Value { { "type", "string" } };
    properties["url"] = Value { { "type", "string" } };
    // Declared with a default and therefore left out of the required list below.
    properties["method"] = Value { { "type", "string" }, { "default", "GET" } };
    properties["headers"] = Value { { "type", "object" }, { "additionalProperties", Value { { "type", "string" } } } };
    properties["body"] = Value { { "type", "string" }, { "description", "Optional UTF-8 request body, up to 64 KiB" } };
    Value schema = Value::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["required"] = Value::array({ "reference", "url" });
    schema["properties"] = std::move(properties);
    return schema;
}

// The four operations must stay in step with those named in the tool's description further down.
// The action is optional in the schema because not every operation needs one.
Value secret_browser_schema()
{
    Value properties = Value::object();
    properties["reference"] = Value { { "type", "string" } };
    properties["operation"] = Value { { "type", "string" },
        { "enum", Value::array({ "login", "action", "status", "close" }) }, { "default", "login" } };
    properties["action"] = Value { { "type", "string" } };
    Value schema = Value::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["required"] = Value::array({ "reference" });
    schema["properties"] = std::move(properties);
    return schema;
}

Value descriptor(std::string_view name, std::string_view description, Value schema)
{
    Value tool = Value::object();
    tool["name"] = name;
    tool["description"] = description;
    tool["inputSchema"] = std::move(schema);
    return tool;
}

}

// An unknown name gives a null value instead of a descriptor. A name added to secret_tool_names
// therefore needs its branch here, or a null would end up in the tool list.
Value builtin_tool_descriptor(std::string_view name)
{
    if (name == "secrets_list")
        return descriptor(name,
            "List locally configured secret references and their explicit usage grants, never values. An alias "
            "without a grant cannot be used.",
            empty_object_schema());
    if (name == "secret_http_request")
        return descriptor(name,
            "Execute an HTTPS operation using a locally granted secret reference. Edge injects authentication. Only "
            "numeric HTTP status and success are returned; service body and headers are discarded. No redirects. "
            "Use secrets_list for allowed origins, methods and exact paths.",
            secret_http_request_schema());
    if (name == "secret_browser")
        return descriptor(name,
            "Use a locally configured protected browser form by secret reference. Operations: login, action (local "
            "action name), status, close. Only generated status is returned. No screenshots, page data, scripts or "
            "arbitrary navigation. Other tools are blocked until close; sessions expire after five idle minutes. "
            "Submission status does not prove authentication.",
            secret_browser_schema());
    if (name == screenshot_tool_name)
        return descriptor(name,
            "Capture the user's primary screen and return it as an image, so you can see what is on their display "
            "and help with it. Use it when the user refers to something on their screen, asks for help with what "
            "they're looking at, or when seeing the screen would let you assist. Captures the whole primary "
            "display.",
            empty_object_schema());
    return Value();
}

// Waits for nothing and changes no shared state: the same inputs give the same listing. Local
// tools come first, then the secret tools, then the screenshot tool.
EdgeToolListing list_edge_tools(std::vector<mcp::McpToolInfo> const& local_tools,
    std::map<std::string, mcp::ServerToolFilter> const& settings, bool has_secrets, bool is_screenshot_enabled)
{
    EdgeToolListing listing { Value::array(), {} };
    for (auto const& tool : local_tools) {
        auto found = settings.find(tool.server);
        // Null for a server without settings, whose tools are then all listed, without tags.
        mcp::ServerToolFilter const* filter = found == settings.end() ? nullptr : &found->second;
        // An unset tool list allows everything, while a set but empty one allows nothing. With the
        // list ["read"], the server's tool "write" gets neither a descriptor nor a route.
        if (filter && filter->tools && std::ranges::find(*filter->tools, tool.name) == filter->tools->end())
            continue;
        // Routes are keyed by the tool name alone, so when two servers offer the same name the
        // later one gets the route, although both descriptors are listed.
        listing.routes.insert_or_assign(tool.name, tool.server);
        Value entry = descriptor(tool.name, tool.description, tool.input_schema);
        if (filter && !filter->tags.empty())
            entry["tags"] = filter->tags;
        listing.descriptors.push_back(std::move(entry));
    }
    if (has_secrets) {
        for (auto name : secret_tool_names)
            listing.descriptors.push_back(builtin_tool_descriptor(name));
    }
    if (is_screenshot_enabled)
        listing.descriptors.push_back(builtin_tool_descriptor(screenshot_tool_name));
    return listing;
}

// Secrets and screenshot consent are looked at on each call, so the listing follows changes to
// them without a restart.
asio::awaitable<Value> edge_mcp_tools_list(std::shared_ptr<EdgeToolServices> services)
{
    // Holds its own reference to the servers and passes the gate's ticket on to the listing task.
    std::function<common::async::JoinHandle<std::expected<std::vector<mcp::McpToolInfo>, std::string>>(
        mcp::LocalOperationTicket)>
        spawning = [servers = services->servers](mcp::LocalOperationTicket ticket) {
            return mcp::spawn_local_tools_list(servers, std::move(ticket));
        };
    auto running = mcp::run_gated_operation<std::vector<mcp::McpToolInfo>>(services->servers->gate(), spawning);
    auto listed = co_await std::move(running);
    std::vector<mcp::McpToolInfo> local_tools;
    if (listed) {
        local_tools = std::move(*listed);
    } else {
        // A refusal is not passed on to the client. The local list stays empty, so the answer may
        // still hold built-in tools, while the route table below is replaced with an empty one.
        ZARN_LOG_WARN(common::logging::logger("zarn_edge_core::mcp"), "mcp: list_tools refused: {}", listed.error());
    }

    auto filtering = services->servers->tool_filters();
    // Read after the tool listing has finished, so a filter changed during that wait is already
    // applied.
    auto settings = co_await std::move(filtering);
    bool const has_secrets = co_await has_active_secret_aliases(services);
    bool const is_screenshot_enabled = services->screenshot_consent.is_given();
    auto listing = list_edge_tools(local_tools, settings, has_secrets, is_screenshot_enabled);
    // Replaces the whole table, so tools that vanished or were filtered out lose their routes, and
    // does so before the answer that names the new tools is returned.
    services->tool_routes.replace(std::move(listing.routes));
    co_return Value { { "tools", std::move(listing.descriptors) } };
}

}
