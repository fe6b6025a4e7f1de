/*
 * Answers requests to list the agent catalog and to install an entry from it. Listing joins the
 * catalog table with the ids the host reports as installed and, when the registry can be fetched,
 * its descriptions and icons. Installing goes in stages: the message is checked and turned into a
 * request, the handler adds the host and registry, and the blocking work runs on the transfer
 * executor while the coroutine waits. The first stage to fail sends its error reply and ends the
 * handler.
 */
#include "edge-core/ws/acp/acp_install.h"

#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/text/utf8.h"
#include "edge-core/acp/catalog/agent_catalog.h"
#include "edge-core/ws/acp/acp_frame.h"
#include "edge-core/ws/acp/agent_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

std::string_view install_word(AgentInstallKind kind)
{
    // There is no default label, so a compiler's switch warning can point out an enumerator added
    // later. Until it gets a case, such a kind reads as "manual".
    switch (kind) {
    case AgentInstallKind::Npx:
        return "npx";
    case AgentInstallKind::Uvx:
        return "uvx";
    case AgentInstallKind::Command:
        return "manual";
    }
    return "manual";
}

std::string unknown_catalog_id_text(std::string const& id)
{
    // Retired ids are looked up first, so that they are answered with their own reason and not
    // with the list of current ids.
    for (auto const& retired : RETIRED_AGENTS) {
        if (retired.id == id)
            return fmt::format("'{}' is no longer in this node's catalog — {}", id, retired.reason);
    }
    std::string ids;
    for (auto const& entry : AGENT_CATALOG) {
        if (!ids.empty())
            ids += ", ";
        ids += entry.id;
    }
    return fmt::format("'{}' is not in this node's catalog ({})", id, ids);
}

InstallRequestError request_error(std::string text, std::string_view code)
{
    return InstallRequestError { std::move(text), std::string(code) };
}

}

// The result has two layers: the outer one tells valid from invalid, the inner one given from
// absent. A missing or null member is a success holding an empty optional, so `!result` at the
// caller means a bad value and not a missing one. A given text, even an empty one, has to pass
// valid_profile_id, which returns an error text or nothing.
std::expected<std::optional<std::string>, std::string> optional_profile_id_field(
    Value const& message, std::string_view member)
{
    auto found = message.find(member);
    if (found == message.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        return std::unexpected(fmt::format("invalid {}", member));
    auto const& text = found->get_ref<std::string const&>();
    if (auto error = valid_profile_id(text))
        return std::unexpected(std::move(*error));
    return text;
}

std::expected<CatalogInstallRequest, InstallRequestError> read_install_request(Value const& message)
{
    // This check also turns away a message that is not an object, so the member lookups below can
    // rely on having one. The checks run in order and the first failure decides the reply: an
    // unknown catalog id together with a bad cwd is reported as "acp_catalog_unknown".
    auto catalog_id = json_string_field(message, "catalog_id");
    if (!catalog_id)
        return std::unexpected(request_error("no catalog_id in the request", "acp_catalog_missing"));
    if (!catalog_find_entry(*catalog_id))
        return std::unexpected(request_error(unknown_catalog_id_text(*catalog_id), "acp_catalog_unknown"));
    auto instance_id = optional_profile_id_field(message, "instance_id");
    if (!instance_id)
        return std::unexpected(request_error(std::move(instance_id).error(), "acp_instance_invalid"));
    auto auth_profile_id = optional_profile_id_field(message, "auth_profile_id");
    if (!auth_profile_id)
        return std::unexpected(request_error(std::move(auth_profile_id).error(), "auth_profile_invalid"));

    // Absent, null and blank all leave this unset, a number is refused, and any other text is
    // replaced by what check_agent_cwd returns.
    std::optional<std::string> cwd;
    if (auto found = message.find("cwd"); found != message.end() && !found->is_null()) {
        if (!found->is_string())
            return std::unexpected(request_error("cwd must be a path", "acp_cwd_invalid"));
        auto const& text = found->get_ref<std::string const&>();
        // A blank folder is no folder; any other text is checked exactly as given.
        if (!common::text::trim_unicode_white_space(text).empty()) {
            auto checked = check_agent_cwd(text);
            if (!checked)
                return std::unexpected(request_error(std::move(checked).error(), "acp_cwd_invalid"));
            cwd = std::move(*checked);
        }
    }

    std::optional<std::uint32_t> parallelism;
    if (auto found = message.find("parallelism"); found != message.end() && !found->is_null()) {
        // The raw JSON value is handed over, so the parser supplies the error text for a wrong
        // type as well.
        auto parsed = parse_parallelism(*found);
        if (!parsed)
            return std::unexpected(request_error(std::move(parsed).error(), "acp_parallelism_invalid"));
        parallelism = *parsed;
    }

    // enabled, pin and permission are fixed here; members of those names in the message are not
    // read. The host and registry are not set here, so the caller has to fill them in before the
    // request is run.
    return CatalogInstallRequest {
        .catalog_id = std::move(*catalog_id),
        .cwd = std::move(cwd),
        .parallelism = parallelism,
        .enabled = true,
        .pin = true,
        .permission = "deny",
        .instance_id = std::move(*instance_id),
        .auth_profile_id = std::move(*auth_profile_id),
    };
}

Value build_catalog_rows(std::span<std::string const> installed_ids, std::vector<RegistryAgent> const* registry)
{
    Value rows = Value::array();
    for (auto const& entry : AGENT_CATALOG) {
        Value row = Value::object();
        row["id"] = entry.id;
        row["name"] = entry.name;
        row["install"] = install_word(entry.kind);
        row["command"] = catalog_launch_program(entry);
        row["args"] = catalog_launch_args(entry, std::nullopt);
        row["docs"] = entry.homepage;
        row["note"] = entry.description;
        if (entry.kind != AgentInstallKind::Command)
            row["package"] = entry.package;
        // Both the entry's registry id and the fetched list are optional. Without either, or
        // without a match, the row only lacks "description" and "icon"; "note" comes from the
        // catalog itself and is there regardless.
        if (entry.registry_id && registry) {
            if (auto const* agent = registry_find_agent(*registry, *entry.registry_id)) {
                if (agent->description)
                    row["description"] = *agent->description;
                if (agent->icon)
                    row["icon"] = *agent->icon;
            }
        }
        // Compares whole ids: an installed "a-2" does not mark the entry "a" as installed.
        row["installed"] = std::ranges::find(installed_ids, entry.id) != installed_ids.end();
        rows.push_back(std::move(row));
    }
    return rows;
}

Value install_reply_json(std::string_view request_id, CatalogInstalled const& installed)
{
    auto const& config = installed.config;
    Value agent = Value::object();
    agent["id"] = config.id;
    agent["name"] = config.name;
    agent["command"] = config.command;
    agent["args"] = config.args;
    // An unset permission or auth profile is written as null, while an unset parallelism or
    // warning is left out, so a reader of the reply has to cope with both forms. Wrapping both
    // branches in Value gives the conditional a single type.
    agent["permission"] = config.permission ? Value(*config.permission) : Value(nullptr);
    agent["auth_profile_id"] = config.auth_profile_id ? Value(*config.auth_profile_id) : Value(nullptr);
    if (config.parallelism)
        agent["parallelism"] = *config.parallelism;
    Value reply = Value::object();
    reply["action"] = "acp_install";
    reply["request_id"] = request_id;
    reply["agent"] = std::move(agent);
    reply["outcome"] = install_outcome_word(installed.outcome);
    // Every outcome but AlreadyOn counts as starting, and so would one added to the enum later.
    reply["starting"] = installed.outcome != InstallOutcome::AlreadyOn;
    if (installed.warning)
        reply["warning"] = *installed.warning;
    return reply;
}

// A service without a registry and a failed fetch look the same to the caller, and the fetch error
// is dropped, so the listing goes out with fewer details and no error.
boost::asio::awaitable<std::optional<std::vector<RegistryAgent>>> fetch_registry_agents(AcpService const& service)
{
    if (!service.registry)
        co_return std::nullopt;
    auto fetched = co_await refresh_acp_registry_task(service.registry, service.transfer_executor);
    if (!fetched)
        co_return std::nullopt;
    co_return std::move(*fetched);
}

boost::asio::awaitable<void> handle_acp_catalog(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    // Read before the wait for the registry, so an agent installed during the fetch may still be
    // listed as not installed.
    auto const installed = context.host->acp_catalog();
    auto registry = co_await fetch_registry_agents(*service);
    Value reply = Value::object();
    reply["action"] = "acp_catalog";
    reply["agents"] = build_catalog_rows(installed, registry ? &*registry : nullptr);
    // The listing is sent even when the message has no request id; the install handler returns
    // without a reply in that case.
    if (auto request_id = json_string_field(message, "request_id"))
        reply["request_id"] = std::move(*request_id);
    send_reply(outbox, reply);
}

boost::asio::awaitable<void> handle_acp_install(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_install";
    auto request_id = json_string_field(message, "request_id");
    if (!request_id)
        co_return;
    auto request = read_install_request(message);
    if (!request) {
        send_error_reply(outbox, action, *request_id, request.error().text, request.error().code);
        co_return;
    }
    request->host = context.host;
    request->registry = service->registry;
    // The request is moved into the closure, so the work on the other executor owns its data and
    // does not reach into this coroutine's frame. After this line `request` must not be read
    // again.
    auto pin = [request = std::move(*request)] { return pin_catalog_agent_task(request); };
    auto pinned = co_await common::async::spawn_blocking(service->transfer_executor, std::move(pin));
    // Two layers can fail, and the outer one has to be tested first. Here the task itself failed,
    // and the text is composed from the task error.
    if (!pinned) {
        send_error_reply(outbox, action, *request_id,
            common::task_failure_text("install", common::TaskFailureWording::Failed, pinned.error()));
        co_return;
    }
    // Here the task ran and returned its own error. No code is named, so a text such as "acp_x:
    // reason" still yields the code "acp_x" through derived_error_code, and a text without such a
    // prefix goes out with no code.
    if (!*pinned) {
        send_error_reply(outbox, action, *request_id, pinned->error());
        co_return;
    }
    send_reply(outbox, install_reply_json(*request_id, **pinned));
}

}
