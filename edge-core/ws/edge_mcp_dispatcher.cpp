/*
 * Turns one JSON-RPC request into at most one outbound text message. The handler copies the few
 * members the reply needs, gives the request itself to the dispatcher, which picks an answer by
 * method name, and the outcome is then wrapped, measured and queued. Listing and reading resources
 * share the route table in EdgeToolServices: a listing rebuilds it, and a read looks its URI up
 * there and lists once on a miss. Work on the local servers goes through their gate, which hands a
 * ticket to the callback that spawns the work.
 */
#include "edge-core/ws/edge_mcp_dispatcher.h"

#include "common/logging/logging.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/mcp/tool_arguments.h"
#include "edge-core/ws/edge_tool_catalogue.h"
#include "edge-core/ws/edge_tool_executor.h"

#include <boost/asio/this_coro.hpp>

namespace zarn::edge {

namespace asio = boost::asio;
using common::json::Value;

namespace {

constexpr int method_not_found = -32601;
constexpr int resource_failure = -32002;
constexpr int internal_error = -32603;

// An absent member, one of another type and a non-object all give the empty string, so callers
// cannot tell these from a member that is really empty. In the dispatcher such a method matches no
// name and ends as "Method not found: ".
std::string string_member(Value const& object, char const* name)
{
    if (!object.is_object())
        return {};
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

// Moved out, not copied: a tool's arguments may be large.
Value take_params(Value& request)
{
    if (!request.is_object())
        return Value();
    auto found = request.find("params");
    // The key stays in the request with a moved-from value, so params must not be read from the
    // request again after this.
    return found == request.end() ? Value() : std::move(*found);
}

// What the reply needs of its request: the id and the method (for a reply over the size limit).
Value reply_head(Value const& request)
{
    Value head = Value::object();
    if (!request.is_object())
        return head;
    for (char const* name : { "id", "method" }) {
        // A missing member is left out here rather than stored as null; reply_message supplies the
        // null id.
        if (auto found = request.find(name); found != request.end())
            head[name] = *found;
    }
    return head;
}

// Lists the resources of the local servers as one gated operation. A refusal by the gate and a
// failure of the listing both come back as the error text.
asio::awaitable<std::expected<std::vector<mcp::McpResourceInfo>, std::string>> list_local_resources(
    std::shared_ptr<mcp::LocalMcpServers> servers)
{
    // The owner is a parameter and not a capture: a coroutine copies its parameters into its own
    // frame, while captures live in the lambda object, which may be gone when the coroutine
    // resumes.
    auto listing = [](std::shared_ptr<mcp::LocalMcpServers> owner)
        -> asio::awaitable<std::expected<std::vector<mcp::McpResourceInfo>, std::string>> {
        auto resources = co_await owner->list_resources_all();
        co_return resources;
    };
    // Called with the ticket once the gate admits the operation. The ticket moves on into the
    // spawned task, so the callback keeps nothing of it.
    std::function<common::async::JoinHandle<std::expected<std::vector<mcp::McpResourceInfo>, std::string>>(
        mcp::LocalOperationTicket)>
        spawning = [servers, listing](mcp::LocalOperationTicket ticket) {
            return mcp::spawn_gated(servers->runtime().executor(), std::move(ticket), listing(servers));
        };
    auto running = mcp::run_gated_operation<std::vector<mcp::McpResourceInfo>>(servers->gate(), spawning);
    auto listed = co_await std::move(running);
    co_return listed;
}

Value resource_descriptor(mcp::McpResourceInfo const& resource)
{
    Value descriptor = Value::object();
    descriptor["uri"] = resource.uri;
    descriptor["name"] = resource.name;
    // Optional members are omitted when unset, never written as null.
    if (resource.title)
        descriptor["title"] = *resource.title;
    if (resource.description)
        descriptor["description"] = *resource.description;
    if (resource.mime_type)
        descriptor["mimeType"] = *resource.mime_type;
    return descriptor;
}

Value reply_message(Value const& request, McpOutcome outcome)
{
    Value payload = Value::object();
    payload["jsonrpc"] = "2.0";
    // The request is const, so the id must be known to exist before it is indexed. A request
    // without an id, or one that is not an object, is answered with a null id.
    payload["id"] = request.is_object() && request.contains("id") ? request["id"] : Value();
    // Exactly one of "result" and "error" is written, as JSON-RPC requires.
    if (outcome)
        payload["result"] = std::move(*outcome);
    else
        payload["error"] = Value { { "code", outcome.error().code }, { "message", outcome.error().message } };
    Value message = Value::object();
    message["action"] = "mcp";
    message["payload"] = std::move(payload);
    return message;
}

}

Value edge_mcp_initialize_result(Value const& params)
{
    std::string version = "2025-06-18";
    if (params.is_object()) {
        // A version that is not a string is ignored: {"protocolVersion": 5} is answered with the
        // default above, while any string is echoed without being checked against a list.
        if (auto found = params.find("protocolVersion"); found != params.end() && found->is_string())
            version = found->get<std::string>();
    }
    Value result = Value::object();
    result["protocolVersion"] = std::move(version);
    result["capabilities"] = Value { { "tools", Value::object() }, { "resources", Value::object() } };
    result["serverInfo"] = Value { { "name", "zarn-desktop" }, { "version", "0.26.0" } };
    return result;
}

asio::awaitable<Value> edge_mcp_resources(std::shared_ptr<EdgeToolServices> services)
{
    auto listing = list_local_resources(services->servers);
    auto listed = co_await std::move(listing);
    if (!listed) {
        ZARN_LOG_WARN(
            common::logging::logger("zarn_edge_core::mcp"), "mcp: list_resources refused: {}", listed.error());
        // Replaces the error with an empty list, so the loop below runs over nothing and the table
        // is still replaced. The error text is gone afterwards, which is why it is logged first.
        listed.emplace();
    }
    std::map<std::string, std::string> routes;
    Value descriptors = Value::array();
    for (auto const& resource : *listed) {
        // When two servers offer the same URI, the later one in the listing gets the route, yet
        // both descriptors are listed. With servers a and b both offering x, the answer holds x
        // twice and reads go to b.
        routes.insert_or_assign(resource.uri, resource.server);
        descriptors.push_back(resource_descriptor(resource));
    }
    services->resource_routes.replace(std::move(routes));
    co_return Value { { "resources", std::move(descriptors) } };
}

asio::awaitable<McpOutcome> edge_mcp_resources_read(std::shared_ptr<EdgeToolServices> services, Value params)
{
    std::string uri = string_member(params, "uri");
    auto server = services->resource_routes.server_for(uri);
    if (!server) {
        // Called for its effect on the route table; the descriptors it returns are dropped.
        auto refreshing = edge_mcp_resources(services);
        co_await std::move(refreshing);
        server = services->resource_routes.server_for(uri);
    }
    if (!server)
        co_return std::unexpected(McpError { resource_failure, "unknown resource: " + uri });
    // Runs after the route lookup, so an unrouted URI is reported as unknown whatever it contains,
    // and before the URI is passed to a server.
    if (auto refused = mcp::reject_secret_references(Value(uri)); !refused)
        co_return std::unexpected(McpError { resource_failure, refused.error() });

    auto reading = [](std::shared_ptr<mcp::LocalMcpServers> owner, std::string id,
                       std::string target) -> asio::awaitable<std::expected<Value, std::string>> {
        auto read = co_await owner->read_resource_on(std::move(id), std::move(target));
        co_return read;
    };
    // Holds its own copies of the server id and the URI, and passes copies on, so the spawned read
    // does not depend on this frame's variables.
    std::function<common::async::JoinHandle<std::expected<Value, std::string>>(mcp::LocalOperationTicket)> spawning
        = [servers = services->servers, reading, id = *server, uri](mcp::LocalOperationTicket ticket) {
              return mcp::spawn_gated(servers->runtime().executor(), std::move(ticket), reading(servers, id, uri));
          };
    auto running = mcp::run_gated_operation<Value>(services->servers->gate(), spawning);
    auto read = co_await std::move(running);
    if (!read)
        co_return std::unexpected(McpError { resource_failure, std::move(read).error() });
    co_return std::move(*read);
}

asio::awaitable<McpOutcome> dispatch_edge_mcp_request(
    std::shared_ptr<EdgeToolServices> services, WsHandlerContext context, Value request)
{
    std::string const method = string_member(request, "method");
    // Takes the params out of the request; the method was copied before, and nothing below reads
    // the request again.
    Value params = take_params(request);
    if (method == "initialize")
        co_return edge_mcp_initialize_result(params);
    if (method == "ping")
        co_return Value::object();
    if (method == "tools/list") {
        auto listing = edge_mcp_tools_list(std::move(services));
        auto tools = co_await std::move(listing);
        co_return tools;
    }
    if (method == "tools/call") {
        auto calling = execute_edge_tool(std::move(services), std::move(context), std::move(params));
        auto result = co_await std::move(calling);
        co_return result;
    }
    if (method == "resources/list") {
        auto listing = edge_mcp_resources(std::move(services));
        auto resources = co_await std::move(listing);
        co_return resources;
    }
    if (method == "resources/read") {
        auto reading = edge_mcp_resources_read(std::move(services), std::move(params));
        auto read = co_await std::move(reading);
        co_return read;
    }
    co_return std::unexpected(McpError { method_not_found, "Method not found: " + method });
}

// Builds the message first and measures the finished text, so the envelope counts too. With a
// limit of 1000, a text of 1000 bytes is sent as it is and one of 1001 is replaced.
std::string mcp_reply_text(Value const& request, McpOutcome outcome, std::size_t max_frame_bytes)
{
    std::string text = json_to_ws_text(reply_message(request, std::move(outcome)));
    if (text.size() <= max_frame_bytes)
        return text;
    std::string const method = string_member(request, "method");
    // Starts as a successful null value; both branches below overwrite it.
    McpOutcome replacement;
    if (method == "tools/call")
        replacement = tool_error_result(reply_exceeds_size_limit);
    else
        replacement = std::unexpected(McpError {
            method == "resources/read" ? resource_failure : internal_error, std::string(reply_exceeds_size_limit) });
    // The original outcome has been moved away by now, but the request was only read, so the
    // replacement carries the same id.
    return json_to_ws_text(reply_message(request, replacement));
}

asio::awaitable<void> reply_to_mcp_request(Value request, asio::awaitable<McpOutcome> answering, Outbox outbox)
{
    // An asio awaitable starts when it is first awaited, so the dispatch runs from here, inside
    // this task, and a cancellation of the task can reach it.
    auto outcome = co_await std::move(answering);
    std::string text = mcp_reply_text(request, std::move(outcome), outbox.max_frame_bytes());
    // A cancellation that reached the task after its last wait had completed would otherwise let
    // the reply through.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return;
    outbox_push(outbox, std::move(text));
}

WsHandlerTable::McpTask edge_mcp_request_handler(std::shared_ptr<EdgeToolServices> services)
{
    return [services](WsHandlerContext context, Value request, Outbox outbox) {
        // Must come before the request is moved into the dispatcher on the next line, or the reply
        // would lose its id and method.
        Value head = reply_head(request);
        auto answering = dispatch_edge_mcp_request(services, std::move(context), std::move(request));
        return reply_to_mcp_request(std::move(head), std::move(answering), std::move(outbox));
    };
}

}
