/*
 * Answers "acp_list" by building plain AgentListRow values first and turning them into JSON last.
 * handle_acp_list takes the live rows from live_agent_rows, reads the host's configured instances,
 * appends the disabled ones and asks the registry only if some row pins a catalog package.
 * acp_list_entry then writes each row, and acp_list_permissions fills what the row left null from
 * the configuration with the same id. The configurations thus serve twice, as a source of disabled
 * rows and to complete live ones. A failed host list or registry fetch only leaves data out of the
 * reply.
 */
#include "edge-core/ws/acp/acp_list.h"

#include "common/async/spawn_blocking.h"
#include "common/files/path_text.h"
#include "common/text/utf8.h"
#include "edge-core/acp/agent/agent_process_stop.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/ws/acp/acp_frame.h"
#include "edge-core/ws/acp/acp_install.h"
#include "edge-core/ws/acp/agent_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ranges>
#include <utility>
#include <variant>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

// The codex adapter below this version cannot serve this node's sessions.
constexpr std::string_view codex_min_version = "1.10.0";

// None is written as JSON null, so the key stays in the row object even without a value.
Value optional_text(std::optional<std::string> const& text)
{
    return text ? Value(*text) : Value(nullptr);
}

template <typename T>
Value optional_number(std::optional<T> const& number)
{
    return number ? Value(*number) : Value(nullptr);
}

// Absent and null both give none and leave `is_bad` alone; another JSON type gives none and sets
// it. The flag is never cleared here, so one flag can collect the result of several calls and be
// tested once.
std::optional<std::string> optional_text_member(Value const& value, std::string_view key, bool& is_bad)
{
    auto found = value.find(key);
    if (found == value.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string()) {
        is_bad = true;
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::string exit_status_text(common::process::ExitStatus const& status)
{
    if (auto code = status.code())
        return fmt::format("exit code: {}", *code);
    return status.text();
}

// What the rows need of one live id, copied under the two locks.
struct LiveAgent {
    // Empty while live_agent_rows merges the two tables; set from the map key just before live_row
    // reads it.
    std::string id;
    // Null when the id is only in the agent table. The shared pointer keeps the agent alive after
    // the locks are released.
    std::shared_ptr<AcpAgent> running;
    // None when the id is only among the running agents.
    std::optional<AgentTableEntry> entry;
};

// The launch settings a table entry keeps for its restart.
AgentLaunch const* kept_launch(std::optional<AgentTableEntry> const& entry)
{
    // The result points into `entry`, so it may be used only while that entry lives and keeps its
    // plan.
    if (entry && entry->restart_plan)
        return &entry->restart_plan->launch;
    return nullptr;
}

// Merges the two sources of one id: a running agent's own values win, and the table entry supplies
// what is missing. It must run without the table locks, since running_agent_error tries the
// process lock and may close the connection.
AgentListRow live_row(LiveAgent& live)
{
    AgentListRow row;
    row.id = live.id;
    AgentLaunch const* kept = kept_launch(live.entry);
    std::optional<std::string> const entry_error
        = live.entry ? std::optional<std::string>(acp_agent_status_error(*live.entry)) : std::nullopt;
    if (auto const& agent = live.running) {
        auto running_error = running_agent_error(*agent);
        row.generation = agent->generation;
        row.name = agent->name;
        row.auth_methods = agent->login_methods;
        row.ready = !running_error;
        // `ready` depends on the running agent alone, so a ready row can still carry an error that
        // comes from its table entry.
        row.error = running_error ? std::move(running_error) : entry_error;
        row.agent_info = agent->agent_info();
        row.auth_profile_id = agent->launch.profile_id;
        if (!row.auth_profile_id && kept)
            row.auth_profile_id = kept->profile_id;
        row.permission = std::string(permission_policy_text(agent->launch.permission));
        row.catalog = pinned_catalog_agent(agent->launch.args);
        row.cwd = common::files::path_text(agent->launch.cwd);
        // A negative id is left out before the cast, which would turn -1 into 4294967295.
        if (agent->process_id && *agent->process_id >= 0)
            row.pid = static_cast<std::uint32_t>(*agent->process_id);
        row.parallelism = agent->parallelism;
        return row;
    }
    // From here on the id has no running agent: pid, parallelism, login methods and agent info
    // stay empty, and the id doubles as the name.
    row.generation = live.entry ? live.entry->generation : std::nullopt;
    row.name = live.id;
    row.error = entry_error;
    row.ready = false;
    if (kept) {
        row.auth_profile_id = kept->profile_id;
        row.permission = std::string(permission_policy_text(kept->permission));
        row.catalog = pinned_catalog_agent(kept->args);
        row.cwd = common::files::path_text(kept->cwd);
    }
    return row;
}

// The first match in PROFILE_DESCRIPTORS order wins, so that order decides when a configuration
// fits two descriptors. The pointer refers to the table's own element, not to a copy.
std::optional<AuthProfileDescriptor const*> first_matching_descriptor(AgentInstanceConfig const& config)
{
    for (auto const& descriptor : PROFILE_DESCRIPTORS) {
        if (auth_profile_matches_agent(descriptor, config))
            return &descriptor;
    }
    return std::nullopt;
}

}

// One member of the wrong type rejects the whole object, while an absent or null optional member
// keeps the default of AgentInstanceConfig. The three required texts are tested at once; the later
// text members share `is_bad`, which is tested at the end.
std::optional<AgentInstanceConfig> agent_instance_config_from_json(Value const& value)
{
    if (!value.is_object())
        return std::nullopt;
    AgentInstanceConfig config;
    bool is_bad = false;
    auto id = optional_text_member(value, "id", is_bad);
    auto name = optional_text_member(value, "name", is_bad);
    auto command = optional_text_member(value, "command", is_bad);
    if (!id || !name || !command)
        return std::nullopt;
    config.id = std::move(*id);
    config.name = std::move(*name);
    config.command = std::move(*command);
    if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
        if (!args->is_array())
            return std::nullopt;
        for (auto const& arg : *args) {
            if (!arg.is_string())
                return std::nullopt;
            config.args.push_back(arg.get<std::string>());
        }
    }
    config.auth_profile_id = optional_text_member(value, "auth_profile_id", is_bad);
    config.cwd = optional_text_member(value, "cwd", is_bad);
    config.permission = optional_text_member(value, "permission", is_bad);
    if (auto parallelism = value.find("parallelism"); parallelism != value.end() && !parallelism->is_null()) {
        auto count = json_unsigned_field(value, "parallelism");
        // The range is checked before narrowing: 4294967296 would otherwise become 0.
        if (!count || *count > UINT32_MAX)
            return std::nullopt;
        config.parallelism = static_cast<std::uint32_t>(*count);
    }
    if (auto enabled = value.find("enabled"); enabled != value.end() && !enabled->is_null()) {
        if (!enabled->is_boolean())
            return std::nullopt;
        config.enabled = enabled->get<bool>();
    }
    // Catches a wrong type in auth_profile_id, cwd or permission, which until here looks the same
    // as an absent member.
    if (is_bad)
        return std::nullopt;
    return config;
}

// A match without a catalog entry counts as no pin. Any returned value therefore has a non-null
// `entry`, which acp_list_entry dereferences without a test.
std::optional<PinnedCatalogAgent> pinned_catalog_agent(std::span<std::string const> args)
{
    auto match = acp_catalog_match_command(args);
    if (!match || !match->entry)
        return std::nullopt;
    return PinnedCatalogAgent { match->entry, std::move(match->version) };
}

std::optional<std::string> configured_permission_word(std::optional<std::string> const& permission)
{
    if (!permission)
        return std::string(permission_policy_text(AgentPermissionPolicy::Deny));
    auto policy = parse_permission_policy(*permission);
    if (!policy)
        return std::nullopt;
    // Writing the parsed policy back gives the policy's own word instead of the configured text.
    return std::string(permission_policy_text(*policy));
}

// Asks the process only while the connection is still open, closes the connection if the process
// has ended, then reads the close reason again. A reason set earlier or by another task is thus
// reported in place of the text made here.
std::optional<std::string> running_agent_error(AcpAgent& agent)
{
    // Without a connection there is no error to report, so live_row lists such an agent as ready.
    if (!agent.connection)
        return std::nullopt;
    if (!agent.connection->close_reason()) {
        std::optional<std::string> close_with;
        // A process another task holds (a stop, a clean-up) is not asked this time.
        if (auto guard = agent.process_lock.try_lock(); guard && agent.process) {
            auto status = agent.process->exit_status();
            // Released early so that the process lock is not held while the connection is closed
            // below.
            guard->unlock();
            if (!status)
                close_with = fmt::format("ACP agent process status failed: {}", status.error());
            else if (*status)
                close_with = fmt::format("ACP agent process exited: {}", exit_status_text(**status));
        }
        if (close_with) {
            // Closing comes before aborting, so the reason is already recorded when the reading
            // task is stopped.
            agent.connection->close(*close_with);
            agent.connection->abort_task();
        }
    }
    // The connection keeps the first reason it was closed with.
    auto reason = agent.connection->close_reason();
    if (!reason)
        return std::nullopt;
    return acp_error_with_generation(agent, *reason);
}

// Merges both tables by id: an id found in both becomes one LiveAgent, and the ordered map gives
// the rows their order. Everything the rows need is copied inside the inner block, whose end
// releases the locks.
boost::asio::awaitable<std::vector<AgentListRow>> live_agent_rows(AgentServices& services)
{
    std::map<std::string, LiveAgent> live;
    {
        // Both locks are held together so that the two tables are seen at the same moment. Code
        // that needs both must take them in this order, or two tasks could wait for each other.
        auto running_guard = co_await services.running_agents.lock.lock();
        auto table_guard = co_await services.agents.lock.lock();
        for (auto const& [id, agent] : services.running_agents.agents)
            live[id].running = agent;
        for (auto const& [id, entry] : services.agents.entries)
            live[id].entry = entry;
    }
    // The process locks are tried only once both locks are released: they are never held together
    // with the agent table's.
    std::vector<AgentListRow> rows;
    rows.reserve(live.size());
    for (auto& [id, agent] : live) {
        agent.id = id;
        rows.push_back(live_row(agent));
    }
    co_return rows;
}

// A disabled instance that is still live already has a row, so it is not listed a second time.
// `live` must hold only the live rows.
bool lists_as_disabled(std::span<AgentListRow const> live, AgentInstanceConfig const& config)
{
    if (config.enabled)
        return false;
    return std::ranges::none_of(live, [&](AgentListRow const& row) { return row.id == config.id; });
}

// The configuration's values are shown as they stand, with no process behind them; `disabled` is
// what keeps the state from reading "error".
AgentListRow disabled_row_from_config(AgentInstanceConfig const& config)
{
    return AgentListRow {
        .id = config.id,
        .name = config.name,
        .auth_profile_id = config.auth_profile_id,
        .permission = configured_permission_word(config.permission),
        .catalog = pinned_catalog_agent(config.args),
        .cwd = config.cwd,
        .ready = false,
        .disabled = true,
    };
}

// Only the stem of the command counts, so "/opt/bin/tool" and "tool.exe" both compare as "tool".
// An empty stem or one that is not valid UTF-8 matches nothing.
bool auth_profile_matches_agent(AuthProfileDescriptor const& descriptor, AgentInstanceConfig const& config)
{
    std::string const stem = std::filesystem::path(config.command).stem().string();
    if (stem.empty() || !common::text::is_valid_utf8(stem))
        return false;
    if (auto const* native = std::get_if<NativeLaunch>(&descriptor.acp_launch)) {
        if (stem != native->program || config.args.size() < native->args.size())
            return false;
        // The provider's arguments must come first and in order; more may follow. If it needs
        // "--acp", then "--acp --debug" matches and "--debug --acp" does not.
        return std::ranges::equal(native->args, config.args | std::views::take(native->args.size()));
    }
    auto const& adapter = std::get<AdapterLaunch>(descriptor.acp_launch);
    if (stem == adapter.package)
        return true;
    if (stem != "npx" && stem != "bunx" && stem != "pnpx")
        return false;
    std::string const package = fmt::format("@agentclientprotocol/{}", adapter.package);
    return std::ranges::any_of(config.args, [&](std::string const& arg) {
        return arg == package
            || (arg.starts_with(package) && arg.size() > package.size() && arg[package.size()] == '@');
    });
}

// The four version members stay null unless the row pins a catalog package, so a null "obsolete"
// means not known, while false means checked. "latest" also needs a registry, a registry id on the
// catalog row and a version in the registry's entry.
Value acp_list_entry(AgentListRow const& row, std::string_view state, std::vector<RegistryAgent> const* registry)
{
    Value latest = nullptr;
    Value min_version = nullptr;
    Value obsolete = nullptr;
    Value version = nullptr;
    if (row.catalog) {
        auto const& entry = *row.catalog->entry;
        version = row.catalog->version;
        if (registry && entry.registry_id) {
            auto const* agent = registry_find_agent(*registry, *entry.registry_id);
            if (agent && agent->version)
                latest = *agent->version;
        }
        // Only the catalog row "codex" has a minimum here; a pin equal to it is not obsolete.
        // "min_version" is filled only for an obsolete pin.
        bool const is_obsolete = entry.id == "codex" && version_less_than(row.catalog->version, codex_min_version);
        obsolete = is_obsolete;
        if (is_obsolete)
            min_version = codex_min_version;
    }
    Value out = Value::object();
    out["id"] = row.id;
    out["name"] = row.name;
    out["state"] = state;
    out["error"] = optional_text(row.error);
    out["agent_info"] = optional_text(row.agent_info);
    out["auth_methods"] = row.auth_methods;
    out["auth_profile_id"] = optional_text(row.auth_profile_id);
    out["pid"] = optional_number(row.pid);
    out["generation"] = optional_number(row.generation);
    out["parallelism"] = optional_number(row.parallelism);
    out["permission"] = optional_text(row.permission);
    out["version"] = std::move(version);
    out["latest"] = std::move(latest);
    out["min_version"] = std::move(min_version);
    out["obsolete"] = std::move(obsolete);
    out["cwd"] = optional_text(row.cwd);
    return out;
}

// Only null members are filled, so what a live agent really runs with wins over its configuration.
// A row without a configuration is appended unchanged and lacks both profile support members,
// which differs from "auth_profile_supported" being false.
void acp_list_permissions(Value row, std::span<AgentInstanceConfig const> configs, Value& out)
{
    // This reference points into `row`, so the row may be moved only after the search. The row
    // must already have a text id.
    auto const& id = row["id"].get_ref<std::string const&>();
    auto config = std::ranges::find_if(configs, [&](AgentInstanceConfig const& c) { return c.id == id; });
    if (config == configs.end()) {
        out.push_back(std::move(row));
        return;
    }
    if (row["permission"].is_null())
        row["permission"] = optional_text(configured_permission_word(config->permission));
    if (row["auth_profile_id"].is_null())
        row["auth_profile_id"] = optional_text(config->auth_profile_id);
    // Support is judged by the configured command, even when the live agent was started with
    // another one.
    auto const matching = first_matching_descriptor(*config);
    row["auth_profile_supported"] = matching.has_value();
    row["auth_profile_provider"] = matching ? Value((*matching)->provider) : Value(nullptr);
    out.push_back(std::move(row));
}

Value acp_list_agents_json(std::span<AgentListRow const> rows, std::span<AgentInstanceConfig const> configs,
    std::vector<RegistryAgent> const* registry)
{
    Value agents = Value::array();
    for (auto const& row : rows) {
        // `disabled` is tested first because a disabled row also has `ready` false and would
        // otherwise read "error".
        std::string_view const state = row.disabled ? "disabled" : row.ready ? "ready" : "error";
        acp_list_permissions(acp_list_entry(row, state, registry), configs, agents);
    }
    return agents;
}

// The steps depend on their order: live rows before disabled ones, and both before the registry is
// asked. The service is held by shared pointer so that it outlives the suspensions.
boost::asio::awaitable<void> handle_acp_list(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    auto rows = co_await live_agent_rows(*service->agents);

    auto list = [host = context.host] { return host->list_acp_agents(); };
    auto listed = co_await common::async::spawn_blocking(service->blocking_executor, std::move(list));
    std::vector<AgentInstanceConfig> configs;
    // If the task failed there are no configurations: the live rows are still sent, without
    // disabled rows and without the profile support members. A single value that cannot be read is
    // skipped on its own.
    if (listed) {
        for (auto const& value : *listed) {
            if (auto config = agent_instance_config_from_json(value))
                configs.push_back(std::move(*config));
        }
    }

    // Taken before the loop appends rows, so each configuration is compared with live rows only.
    // The span is made anew on each pass because push_back may move the rows to other memory.
    auto const live_count = rows.size();
    for (auto const& config : configs) {
        if (lists_as_disabled(std::span(rows).first(live_count), config))
            rows.push_back(disabled_row_from_config(config));
    }

    std::optional<std::vector<RegistryAgent>> registry;
    // Disabled rows can pin a package too, so this test comes after they are appended. With no
    // registry, "latest" stays null.
    if (std::ranges::any_of(rows, [](AgentListRow const& row) { return row.catalog.has_value(); }))
        registry = co_await fetch_registry_agents(*service);

    Value reply = Value::object();
    reply["action"] = "acp_list";
    reply["agents"] = acp_list_agents_json(rows, configs, registry ? &*registry : nullptr);
    if (auto request_id = json_string_field(message, "request_id"))
        reply["request_id"] = std::move(*request_id);
    send_reply(outbox, reply);
}

}
