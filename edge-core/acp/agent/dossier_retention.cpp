/*
 * Turns a live session into the dossier that the agent's journal keeps, reads it back, and checks
 * that the session's project directories still lead to the same places. Retaining passes from the
 * conversation filter and the process id check to build_session_dossier, then to the journal under
 * the agent's fingerprint; loading computes that fingerprint the same way. The directory functions
 * resolve each root to a canonical path, so that a later check can compare fresh roots with
 * retained ones. Failures come back as texts in std::expected.
 */
#include "edge-core/acp/agent/dossier_retention.h"

#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/agent_identity.h"
#include "edge-core/acp/record/session_context.h"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

namespace zarn::edge::acp {

using common::json::Value;

std::expected<void, std::string> retain_session_context(
    AcpAgent const& agent, std::string const& conversation, Dossier const& dossier)
{
    // The fingerprint is computed before the journal's lock is taken.
    std::string const binding = acp_agent_identity(agent);
    // The argument list selects the journal's overload here, not this function again.
    return retain_session_context(*agent.journal, agent.id, binding, conversation, dossier);
}

std::expected<std::optional<Dossier>, std::string> load_session_dossier(
    AcpAgent const& agent, std::string const& conversation, bool discard_stale)
{
    std::string const binding = acp_agent_identity(agent);
    return load_session_dossier(
        *agent.journal, agent.id, binding, agent_adapter_version(agent), conversation, discard_stale);
}

bool is_retained_conversation(std::string_view conversation)
{
    if (conversation == "zarn-edge:config-probe")
        return false;
    // Both "request:" and "request:42" are left out, while "request" without the colon is
    // retained.
    return !(conversation.size() >= 8 && conversation.starts_with("request:"));
}

// The values are gathered under separate short locks, the session's and then the agent's, so the
// dossier is not one atomic snapshot. A caller that needs briefing, settings and configuration to
// match must keep changes out meanwhile.
Dossier build_session_dossier(AcpAgent const& agent, OpenedSession const& session)
{
    Dossier dossier;
    dossier.briefing = session.briefing();
    dossier.id = session.id;
    dossier.process_id = static_cast<std::uint32_t>(agent.process_id.value_or(0));
    dossier.opened = session.opened;
    dossier.roots = session.roots;
    dossier.applied = session.applied();
    // A session without a record is stored with an empty configuration instead of failing.
    dossier.config = session_config_snapshot(agent, session.id).value_or(SessionConfig {});
    dossier.instance = agent.instance;
    dossier.adapter_version = agent_adapter_version(agent);
    dossier.system_prompt = session.system_prompt;
    return dossier;
}

std::expected<void, std::string> retain_session_dossier(
    AcpAgent const& agent, std::string const& conversation, OpenedSession const& session)
{
    if (!is_retained_conversation(conversation))
        return {};
    // Checked before building, because the builder would write a missing id as 0 and its unsigned
    // cast would turn -1 into 4294967295.
    if (!agent.process_id || *agent.process_id <= 0)
        return std::unexpected(std::string("acp_session_context_invalid: missing agent process id"));
    return retain_session_context(agent, conversation, build_session_dossier(agent, session));
}

std::optional<std::pair<std::string, Value>> option_applied_value(Value const& option)
{
    if (!option.is_object())
        return std::nullopt;
    auto id = option.find("id");
    auto current = option.find("currentValue");
    // The id must be a string, but the current value may have any JSON type: id "model" with
    // currentValue "x" gives the pair "model" and {"value": "x"}.
    if (id == option.end() || !id->is_string() || current == option.end())
        return std::nullopt;
    Value value = Value::object();
    value["value"] = *current;
    return std::pair { id->get<std::string>(), std::move(value) };
}

void read_session_modes_and_options(Applied& applied, SessionConfig const& config)
{
    if (config.modes && config.modes->is_object()) {
        auto current = config.modes->find("currentModeId");
        if (current != config.modes->end() && current->is_string())
            applied.mode = current->get<std::string>();
    }
    if (config.config_options && config.config_options->is_array()) {
        // A map keyed by id: ordered by id, and a later occurrence replaces an earlier one.
        std::map<std::string, Value> options;
        for (auto const& option : *config.config_options) {
            if (auto pair = option_applied_value(option))
                options.insert_or_assign(std::move(pair->first), std::move(pair->second));
        }
        applied.options = std::move(options);
    }
}

std::expected<DossierIdentity, std::string> directory_identity(std::filesystem::path const& path)
{
    std::error_code error;
    // Resolving fails if any part of the path does not exist; the error_code overload reports that
    // as a text instead of throwing.
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::unexpected("acp_session_identity_changed: cannot resolve directory: " + error.message());
    struct stat status { };
    if (::stat(canonical.c_str(), &status) != 0)
        return std::unexpected("acp_session_identity_changed: cannot inspect directory: "
            + std::error_code(errno, std::generic_category()).message());
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(std::string("acp_session_identity_changed: root is not a directory"));
    // Both forms are kept so that a link pointed elsewhere later can be noticed although its path
    // reads the same.
    return DossierIdentity { path, std::move(canonical) };
}

std::expected<std::vector<DossierIdentity>, std::string> session_roots(
    std::filesystem::path const& cwd, std::vector<std::filesystem::path> const& additional)
{
    std::vector<DossierIdentity> roots;
    auto first = directory_identity(cwd);
    if (!first)
        return std::unexpected(std::move(first).error());
    roots.push_back(std::move(*first));
    // Order follows the input and duplicates stay, unlike in session_directories. One directory
    // that fails ends the whole list.
    for (auto const& directory : additional) {
        auto identity = directory_identity(directory);
        if (!identity)
            return std::unexpected(std::move(identity).error());
        roots.push_back(std::move(*identity));
    }
    return roots;
}

std::expected<void, std::string> check_project_directories(
    DossierOpened const& opened, std::vector<DossierIdentity> const& roots)
{
    auto current = session_roots(opened.cwd, opened.additional);
    if (!current)
        return std::unexpected(std::move(current).error());
    // The size test must come first, since this form of std::equal reads as many roots as
    // `current` has. Roots are compared by position: if "/w/p" linked to "/d/1" when retained and
    // now links to "/d/2", the paths match but the canonical forms differ, and the check refuses.
    bool const same = current->size() == roots.size()
        && std::equal(current->begin(), current->end(), roots.begin(), [](auto const& a, auto const& b) {
               return paths_equal(a.path, b.path) && paths_equal(a.canonical, b.canonical);
           });
    if (!same)
        return std::unexpected(std::string(
            "acp_session_identity_changed: a project directory changed; close and explicitly reopen the conversation"));
    return {};
}

}
