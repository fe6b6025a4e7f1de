/*
 * Tracks request tasks in two independent places: a list used to abort them and a map that finds
 * one by its request key. Neither updates the other, so finished tasks leave each through its own
 * call. A task put only in the map is not reached by abort_all.
 */
#include "edge-core/ws/mcp_request_table.h"

#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <algorithm>

namespace zarn::edge {

namespace {

constexpr std::size_t max_string_id_bytes = 256;

bool is_finished(McpAbortHandle const& handle)
{
    return handle->is_finished();
}

}

void McpRequestTable::add_task(McpAbortHandle task)
{
    tasks_.push_back(std::move(task));
}

void McpRequestTable::take_finished_tasks()
{
    std::erase_if(tasks_, is_finished);
}

bool McpRequestTable::has_active_mcp_request(std::string const& key) const
{
    return active_.contains(key);
}

std::optional<McpAbortHandle> McpRequestTable::insert_active_mcp_request(std::string key, McpAbortHandle handle)
{
    // try_emplace gets a copy of the handle, so for a key already present the original is still
    // there to swap in; the displaced handle goes back to the caller without being aborted.
    auto [found, inserted] = active_.try_emplace(std::move(key), handle);
    if (inserted)
        return std::nullopt;
    return std::exchange(found->second, std::move(handle));
}

std::optional<McpAbortHandle> McpRequestTable::remove_active_mcp_request(std::string const& key)
{
    auto found = active_.find(key);
    if (found == active_.end())
        return std::nullopt;
    McpAbortHandle handle = std::move(found->second);
    active_.erase(found);
    return handle;
}

void McpRequestTable::prune_finished_mcp_requests()
{
    std::erase_if(active_, [](auto const& entry) { return is_finished(entry.second); });
}

void McpRequestTable::abort_all()
{
    for (auto& task : tasks_)
        task->abort();
    tasks_.clear();
    active_.clear();
}

std::optional<std::string> mcp_request_key(common::json::Value const* id)
{
    if (id == nullptr)
        return std::nullopt;
    if (id->is_number_integer())
        return common::json::write(*id);
    // The limit counts the string's bytes before quoting and escaping, so a 256-byte id gives a
    // key of at least 258 bytes.
    if (id->is_string() && id->get_ref<std::string const&>().size() <= max_string_id_bytes)
        return common::json::write(*id);
    return std::nullopt;
}

void abort_active_mcp_requests(McpRequestTable table, std::function<void()> const& close_protected_browser)
{
    table.abort_all();
    if (close_protected_browser)
        close_protected_browser();
}

}
