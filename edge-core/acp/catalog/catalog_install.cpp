/*
 * Turns an install request into a full agent configuration and passes it to the host as JSON. The
 * row is looked up first, then a release is resolved if wanted, then the configuration is built
 * and installed; an unknown id therefore ends the call before any network or host work. Failure to
 * pin travels beside the result as a warning, whereas a host refusal becomes the error.
 */
#include "edge-core/acp/catalog/catalog_install.h"

#include "edge-core/acp/catalog/acp_registry.h"
#include "edge-core/acp/catalog/agent_catalog.h"

#include <fmt/format.h>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

template <typename T>
Value optional_value(std::optional<T> const& value)
{
    if (!value)
        return nullptr;
    return Value(*value);
}

}

Value agent_instance_config_to_json(AgentInstanceConfig const& config)
{
    // Created as an object up front, so that a configuration with no variables is written as an
    // empty object and not as null.
    Value env = Value::object();
    for (auto const& [name, value] : config.env)
        env[name] = value;
    Value out = Value::object();
    out["id"] = config.id;
    out["name"] = config.name;
    out["command"] = config.command;
    out["args"] = config.args;
    out["auth_profile_id"] = optional_value(config.auth_profile_id);
    out["cwd"] = optional_value(config.cwd);
    out["permission"] = optional_value(config.permission);
    out["parallelism"] = optional_value(config.parallelism);
    out["env"] = std::move(env);
    out["first_limit_secs"] = config.first_limit_secs;
    out["idle_limit_secs"] = config.idle_limit_secs;
    out["hard_limit_secs"] = config.hard_limit_secs;
    out["cancel_grace_secs"] = config.cancel_grace_secs;
    out["enabled"] = config.enabled;
    return out;
}

std::string_view install_outcome_word(InstallOutcome outcome)
{
    switch (outcome) {
    case InstallOutcome::Added:
        return "added";
    case InstallOutcome::Enabled:
        return "enabled";
    case InstallOutcome::AlreadyOn:
        return "already_on";
    case InstallOutcome::Updated:
        return "updated";
    }
    return "added";
}

CatalogInstallResult pin_catalog_agent_task(CatalogInstallRequest const& request)
{
    auto const* entry = catalog_find_entry(request.catalog_id);
    if (!entry)
        return std::unexpected(fmt::format("no agent '{}' in the catalog", request.catalog_id));

    std::optional<std::string> version;
    std::optional<std::string> warning;
    // Command rows skip this block even when pinning was asked for, so they get neither a version
    // nor a warning.
    if (request.pin && entry->kind != AgentInstallKind::Command) {
        // A missing registry is treated like a failed lookup: the install goes on unpinned, with
        // "no registry is configured" as the reason in the warning.
        auto resolved = request.registry
            ? request.registry->resolve_pinned_version(*entry)
            : std::expected<std::string, std::string>(std::unexpect, std::string("no registry is configured"));
        if (resolved)
            version = std::move(*resolved);
        else
            warning = pin_warning_text(entry->package, resolved.error());
    }

    // env and the four time limits are not named here and so keep their defaults: no variables,
    // and 30, 900, 14400 and 10 seconds. Designated members must follow their order of
    // declaration.
    AgentInstanceConfig config {
        .id = std::string(entry->id),
        .name = std::string(entry->name),
        .command = std::string(catalog_launch_program(*entry)),
        .args = catalog_launch_args(*entry, version),
        .auth_profile_id = request.auth_profile_id,
        .cwd = request.cwd,
        .permission = request.permission,
        .parallelism = request.parallelism,
        .enabled = request.enabled,
    };
    // Only the identity changes; command and arguments remain those of the row. For the "claude"
    // row, instance id "work" gives id "work" and name "Claude Code (work)".
    if (request.instance_id) {
        config.name = fmt::format("{} ({})", entry->name, *request.instance_id);
        config.id = *request.instance_id;
    }

    // The host pointer is used without a test, so unlike the registry it must be set in the
    // request.
    auto installed = request.host->install_agent(agent_instance_config_to_json(config));
    if (!installed)
        return std::unexpected(installed.error());
    return CatalogInstalled { std::move(config), std::move(warning), *installed };
}

}
