/*
 * Runs a set of child servers and routes listings, tool calls and resource reads to them. A
 * synchronisation turns the wanted list into a map, stops what left it and starts what is new or
 * changed. Operations copy a peer and a generation out of the running table under its lock,
 * release the lock and only then talk to the peer. The generation serves as the identity of one
 * started instance: an operation that times out hands it back, so that just the instance it used
 * is removed and not a successor under the same id.
 */
#include "edge-core/mcp/local_mcp_servers.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/logging/logging.h"
#include "edge-core/mcp/protected_browser_driver.h"

#include <fmt/format.h>

#include <set>

namespace zarn::edge::mcp {

namespace asio = boost::asio;
using common::json::Value;

namespace {

common::logging::Logger& mcp_log()
{
    return common::logging::logger("zarn_edge_core::mcp");
}

}

// The gate reads the member services_, not the moved-from parameter. This depends on services_
// being declared before gate_ in the class.
LocalMcpServers::LocalMcpServers(McpLaunchServices services)
    : services_(std::move(services))
    , gate_(services_.timings.operation_permits)
{
}

// Picks the launcher from the configuration. Both give the same result type, so the driver lives
// in running_ beside ordinary servers and is told apart later by is_protected_browser().
asio::awaitable<std::expected<McpRunningServer, std::string>> LocalMcpServers::start_server(
    std::string id, McpServerConfig config)
{
    if (config.protected_browser) {
        auto starting = start_protected_browser_driver(std::move(id), std::move(config), services_);
        auto started = co_await std::move(starting);
        co_return started;
    }
    auto starting = mcp_start_server(std::move(id), std::move(config), services_);
    auto started = co_await std::move(starting);
    co_return started;
}

// Works in three passes: publish the filters, stop the ids no longer wanted, then start or restart
// the rest one at a time. Because the filters go first, a server that enters running_ here already
// has its filter in place; a server that fails to start has one too.
asio::awaitable<void> LocalMcpServers::sync_servers(std::vector<McpServerConfig> configs)
{
    // The named guard lives until the coroutine ends, so a second synchronisation waits here for
    // the whole of the first.
    auto serialised = co_await sync_mutex_.lock();

    // A later enabled configuration of the same id replaces an earlier one.
    std::map<std::string, McpServerConfig> desired;
    // A disabled configuration counts as absent, so its running server is stopped below.
    for (auto& config : configs) {
        if (config.enabled)
            desired.insert_or_assign(config.id, std::move(config));
    }

    std::map<std::string, ServerToolFilter> filters;
    for (auto const& [id, config] : desired)
        filters.emplace(id, tool_filter_of(config));
    {
        auto guard = co_await filters_mutex_.lock();
        filters_ = std::move(filters);
    }

    // The ids are copied so that the lock is free during the stops. stop_server() takes the same
    // mutex and erases from the map, so calling it inside the loop over running_ would block on
    // itself.
    std::vector<std::string> running_ids;
    {
        auto guard = co_await running_mutex_.lock();
        for (auto const& [id, server] : running_)
            running_ids.push_back(id);
    }
    for (auto const& id : running_ids) {
        if (desired.contains(id))
            continue;
        auto stopping = stop_server(id, "remove");
        co_await std::move(stopping);
        auto guard = co_await errors_mutex_.lock();
        errors_.erase(id);
    }

    for (auto& [id, config] : desired) {
        {
            auto guard = co_await running_mutex_.lock();
            auto entry = running_.find(id);
            // An entry with equal launch settings is left alone. Either way the guard ends with
            // this block, before stop_server() needs the mutex.
            if (entry != running_.end() && entry->second.spec == launch_spec_of(config))
                continue;
        }
        // For a new id this returns at once. For a changed one it waits for the old instance, up
        // to stop_wait, before the replacement is started.
        auto stopping = stop_server(id, "restart");
        co_await std::move(stopping);
        std::string const name = config.name;
        auto starting = start_server(id, config);
        auto started = co_await std::move(starting);
        if (started) {
            // Declared outside the locked block so that an entry moved into it is destroyed after
            // the mutex is released. The old entry has to be erased first, since emplace leaves an
            // existing key untouched.
            std::optional<McpRunningServer> replaced;
            {
                auto guard = co_await running_mutex_.lock();
                auto entry = running_.find(id);
                if (entry != running_.end()) {
                    replaced.emplace(std::move(entry->second));
                    running_.erase(entry);
                }
                running_.emplace(id, std::move(*started));
            }
            replaced.reset(); // begins the clean-up of an entry put there meanwhile
            {
                auto guard = co_await errors_mutex_.lock();
                errors_.erase(id);
            }
            ZARN_LOG_INFO(mcp_log(), "mcp: started server '{}'", name);
        } else {
            // The previous instance is already out of the table, so a failed restart leaves the id
            // with an error and no running entry. The next synchronisation that still wants the id
            // finds no entry and tries again.
            ZARN_LOG_WARN(mcp_log(), "mcp: server '{}' failed to start: {}", name, started.error());
            auto guard = co_await errors_mutex_.lock();
            errors_.insert_or_assign(id, started.error());
        }
    }
}

// Takes the entry out under the lock and waits without it, so lookups of this id fail at once
// instead of blocking for up to stop_wait. An unknown id is not an error, and a time-out is only
// logged: the caller goes on in both cases.
asio::awaitable<void> LocalMcpServers::stop_server(std::string id, std::string reason)
{
    std::optional<McpRunningServer> entry;
    {
        auto guard = co_await running_mutex_.lock();
        auto found = running_.find(id);
        if (found == running_.end())
            co_return;
        entry.emplace(std::move(found->second));
        running_.erase(found);
    }
    auto generation = entry->generation;
    bool const is_clean = co_await generation->wait_cleanup_for(services_.timings.stop_wait);
    if (!is_clean) {
        ZARN_LOG_WARN(mcp_log(), "mcp: cancel '{}' on {} timed out: {}", id, reason,
            fmt::format("clean-up did not complete within {}", timeout_text(services_.timings.stop_wait)));
    }
}

// Returns copies, so that a listing can talk to each peer without the lock. An entry may be
// replaced after the snapshot was taken; the copied generation lets retire_generation() notice
// that.
asio::awaitable<std::vector<McpServerSnapshot>> LocalMcpServers::snapshot_servers()
{
    std::vector<McpServerSnapshot> snapshot;
    auto guard = co_await running_mutex_.lock();
    for (auto const& [id, server] : running_) {
        if (server.is_protected_browser())
            continue;
        snapshot.push_back(McpServerSnapshot { id, server.name, server.peer, server.generation });
    }
    co_return snapshot;
}

namespace {

// Selects only the log text and level; both kinds take the same path. A failed tool listing is
// logged as a warning, a failed resource listing at debug level.
enum class ListingKind { Tools, Resources };

// One listing over every running server, one server after the other: each gets the listing limit,
// past which it is retired; a server whose listing fails only contributes nothing.
template <typename Item>
asio::awaitable<std::vector<Item>> list_every_server(LocalMcpServers& servers, ListingKind kind,
    asio::awaitable<std::expected<std::vector<Item>, std::string>> (*list_one)(McpPeer))
{
    std::vector<Item> items;
    auto snapshot = co_await servers.snapshot_servers();
    // The servers are asked in turn, so the delays add up: three silent servers cost up to three
    // listing limits plus three retire waits.
    for (auto& record : snapshot) {
        auto listing = list_one(record.peer);
        auto listed = co_await common::async::with_timeout(servers.timings().listing_timeout, std::move(listing));
        // The result has two layers: an empty outer one means the time ran out, an inner error
        // means the listing itself failed. Only the time-out retires the server.
        if (!listed) {
            auto retiring = servers.retire_generation(record.id, record.generation);
            co_await std::move(retiring);
            if (kind == ListingKind::Tools)
                ZARN_LOG_WARN(mcp_log(), "mcp: list_tools timed out");
            else
                ZARN_LOG_WARN(mcp_log(), "mcp: list_resources timed out");
            continue;
        }
        if (!*listed) {
            if (kind == ListingKind::Tools)
                ZARN_LOG_WARN(mcp_log(), "mcp: list_tools '{}' failed: {}", record.name, listed->error());
            else
                ZARN_LOG_DEBUG(mcp_log(), "mcp: list_resources '{}': {}", record.name, listed->error());
            continue;
        }
        for (auto& item : **listed) {
            // list_one gets only a peer, so the id that ties the item to its server is filled in
            // here.
            item.server = record.id;
            items.push_back(std::move(item));
        }
    }
    co_return items;
}

}

asio::awaitable<std::vector<McpToolInfo>> LocalMcpServers::list_tools_all()
{
    auto listing = list_every_server<McpToolInfo>(*this, ListingKind::Tools, &list_all_tools);
    auto tools = co_await std::move(listing);
    co_return tools;
}

asio::awaitable<std::vector<McpResourceInfo>> LocalMcpServers::list_resources_all()
{
    auto listing = list_every_server<McpResourceInfo>(*this, ListingKind::Resources, &list_all_resources);
    auto resources = co_await std::move(listing);
    co_return resources;
}

// A missing id and the driver's id give the same error, so callers cannot reach the driver or tell
// that it is there. The result is a copy: the server may be retired right after the lock is
// released, while the shared generation object stays alive.
asio::awaitable<std::expected<McpServerLookup, std::string>> LocalMcpServers::lookup_server(std::string id)
{
    auto guard = co_await running_mutex_.lock();
    auto found = running_.find(id);
    if (found == running_.end() || found->second.is_protected_browser())
        co_return std::unexpected(std::string(mcp_executor_unavailable));
    co_return McpServerLookup { found->second.peer, found->second.generation, nullptr };
}

// The mirror image of lookup_server(): an ordinary server counts as not found, and only this
// lookup hands out the channel.
asio::awaitable<std::optional<McpServerLookup>> LocalMcpServers::lookup_protected_browser(std::string id)
{
    auto guard = co_await running_mutex_.lock();
    auto found = running_.find(id);
    if (found == running_.end() || !found->second.is_protected_browser())
        co_return std::nullopt;
    co_return McpServerLookup { found->second.peer, found->second.generation, found->second.channel };
}

asio::awaitable<std::expected<McpToolCallOutput, std::string>> LocalMcpServers::call_tool_on(
    std::string id, std::string tool, Value arguments)
{
    auto looked_up = co_await lookup_server(id);
    if (!looked_up)
        co_return std::unexpected(std::move(looked_up).error());
    // Built before the next statement moves `tool` away, because both error texts below need it.
    std::string const label = fmt::format("call '{}'", tool);
    auto calling = mcp_peer_call_tool(looked_up->peer, std::move(tool), std::move(arguments));
    auto bounded = timeout_call_tool_request(services_.timings.call_timeout, std::move(calling));
    auto called = co_await std::move(bounded);
    // After a time-out the id has no entry, so later calls get the unavailable error until a
    // synchronisation starts the server again.
    if (!called) {
        auto retiring = retire_generation(id, looked_up->generation);
        co_await std::move(retiring);
        co_return std::unexpected(
            fmt::format("{}: timed out after {}", label, timeout_text(services_.timings.call_timeout)));
    }
    // An error reported in time leaves the server running.
    if (!*called)
        co_return std::unexpected(fmt::format("{}: {}", label, called->error()));
    co_return tool_call_output(**called);
}

// Follows the same steps as call_tool_on(), with the same time limit and the same retirement after
// a time-out.
asio::awaitable<std::expected<Value, std::string>> LocalMcpServers::read_resource_on(std::string id, std::string uri)
{
    auto looked_up = co_await lookup_server(id);
    if (!looked_up)
        co_return std::unexpected(std::move(looked_up).error());
    std::string const label = fmt::format("read '{}'", uri);
    auto reading = mcp_peer_read_resource(looked_up->peer, std::move(uri));
    auto read = co_await common::async::with_timeout(services_.timings.call_timeout, std::move(reading));
    if (!read) {
        auto retiring = retire_generation(id, looked_up->generation);
        co_await std::move(retiring);
        co_return std::unexpected(
            fmt::format("{}: timed out after {}", label, timeout_text(services_.timings.call_timeout)));
    }
    if (!*read)
        co_return std::unexpected(fmt::format("{}: {}", label, read->error()));
    co_return resource_read_result(**read);
}

// Suppose a call times out on generation 1 while a synchronisation has already put generation 2
// under the id: the comparison fails, generation 2 stays in the table, and only the clean-up of
// generation 1 is waited for. When two calls on one generation time out together, the second finds
// no match and simply waits as well.
asio::awaitable<bool> LocalMcpServers::retire_generation(
    std::string id, std::shared_ptr<McpServerGeneration> generation)
{
    // Lives outside the locked block so that the entry is destroyed only after the mutex is free.
    std::optional<McpRunningServer> retired;
    {
        auto guard = co_await running_mutex_.lock();
        auto found = running_.find(id);
        if (found != running_.end() && found->second.generation == generation) {
            retired.emplace(std::move(found->second));
            running_.erase(found);
        }
    }
    retired.reset(); // begins the clean-up
    bool const is_clean = co_await generation->wait_cleanup_for(services_.timings.retire_wait);
    co_return is_clean;
}

asio::awaitable<std::vector<McpServerStatus>> LocalMcpServers::server_status()
{
    // The only place that holds these two mutexes together, which gives rows from one moment. Code
    // that needs both must take them in this order, or the two could block each other.
    auto running_guard = co_await running_mutex_.lock();
    auto errors_guard = co_await errors_mutex_.lock();
    // The union of both tables: an id whose start failed appears with running false and its error,
    // although running_ has no entry for it.
    std::set<std::string> ids;
    for (auto const& [id, server] : running_)
        ids.insert(id);
    for (auto const& [id, error] : errors_)
        ids.insert(id);
    std::vector<McpServerStatus> rows;
    for (auto const& id : ids) {
        auto error = errors_.find(id);
        rows.push_back(McpServerStatus { id, running_.contains(id),
            error != errors_.end() ? std::optional<std::string>(error->second) : std::nullopt });
    }
    co_return rows;
}

asio::awaitable<std::map<std::string, ServerToolFilter>> LocalMcpServers::tool_filters()
{
    auto guard = co_await filters_mutex_.lock();
    // Returns a copy, so the caller can use it without the lock while a synchronisation swaps the
    // table.
    co_return filters_;
}

asio::awaitable<void> LocalMcpServers::shutdown_all()
{
    // Held across the waits, unlike elsewhere, so lookups stay blocked until the table is empty.
    // stop_server() cannot be used in this loop, because it locks the same mutex. The waits add up
    // to at most one stop_wait for each server.
    auto guard = co_await running_mutex_.lock();
    while (!running_.empty()) {
        auto first = running_.begin();
        McpRunningServer entry = std::move(first->second);
        running_.erase(first);
        auto generation = entry.generation;
        co_await generation->wait_cleanup_for(services_.timings.stop_wait);
    }
}

common::async::JoinHandle<std::expected<std::vector<McpToolInfo>, std::string>> spawn_local_tools_list(
    std::shared_ptr<LocalMcpServers> servers, LocalOperationTicket ticket)
{
    // Captures nothing on purpose: parameters are moved into the coroutine frame, while captures
    // would stay in the lambda object, which is gone once this function returns. The frame's
    // shared_ptr keeps the servers alive for the task.
    auto listing = [](std::shared_ptr<LocalMcpServers> owner)
        -> asio::awaitable<std::expected<std::vector<McpToolInfo>, std::string>> {
        auto tools = co_await owner->list_tools_all();
        co_return tools;
    };
    // Fetched first, because `servers` is moved from in the next statement and the order in which
    // arguments are evaluated is not fixed.
    auto executor = servers->runtime().executor();
    return spawn_gated(executor, std::move(ticket), listing(std::move(servers)));
}

common::async::JoinHandle<std::expected<McpToolCallOutput, std::string>> spawn_local_tool_call(
    std::shared_ptr<LocalMcpServers> servers, std::string id, std::string tool, Value arguments,
    LocalOperationTicket ticket)
{
    // Owner, id, tool and arguments are parameters for the same reason as in
    // spawn_local_tools_list(): the frame must own them after this function has returned.
    auto calling = [](std::shared_ptr<LocalMcpServers> owner, std::string server, std::string name,
                       Value args) -> asio::awaitable<std::expected<McpToolCallOutput, std::string>> {
        auto call = owner->call_tool_on(std::move(server), std::move(name), std::move(args));
        auto output = co_await std::move(call);
        co_return output;
    };
    auto executor = servers->runtime().executor();
    return spawn_gated(
        executor, std::move(ticket), calling(std::move(servers), std::move(id), std::move(tool), std::move(arguments)));
}

std::expected<void, std::string> block_on_mcp_shutdown(LocalMcpServers& servers)
{
    // The error covers only a failure to run the coroutine to its end. A server that exceeds its
    // stop_wait does not show here, since shutdown_all() ignores the result of each wait.
    auto done = common::async::block_on(servers.runtime(), servers.shutdown_all());
    if (!done)
        return std::unexpected(done.error().to_string());
    return {};
}

}
