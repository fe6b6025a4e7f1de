/*
 * Reduces an agent's launch settings to one hash that can be compared between runs.
 * acp_agent_identity_document gathers the settings into a JSON object, filtering the environment
 * and dropping version details, and acp_agent_identity hashes its written text. Nothing is stored,
 * so equal launch settings give equal results.
 */
#include "edge-core/acp/agent/agent_identity.h"

#include "common/crypto/sha256.h"
#include "common/json/json_writer.h"
#include "edge-core/acp/catalog/agent_catalog.h"
#include "edge-core/acp/profile/profile_env_vars.h"

#include <algorithm>
#include <array>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// Compared with the start of the name, case included: "AWS_REGION" matches, "MY_AWS_REGION" does
// not. Adding or removing a prefix changes the identity of each launch that sets such a variable,
// unless a profile claims it anyway.
constexpr std::array<std::string_view, 12> relevant_prefixes = {
    "ANTHROPIC_",
    "CLAUDE_CODE_USE_",
    "AWS_",
    "CLOUD_ML_",
    "GOOGLE_",
    "GCLOUD_",
    "VERTEX_",
    "AZURE_",
    "OPENAI_",
    "CODEX_",
    "MOONSHOT_",
    "KIMI_",
};

}

std::string_view permission_word(AgentPermissionPolicy policy)
{
    // Ask is written as itself: writing it as "deny" would keep a session bound across a change
    // between deny and ask, although what the agent may do changed.
    switch (policy) {
    case AgentPermissionPolicy::Allow:
        return "allow";
    case AgentPermissionPolicy::Ask:
        return "ask";
    case AgentPermissionPolicy::Deny:
        return "deny";
    }
    // Reached only by a value outside the enum, which is then written as the strictest word.
    return "deny";
}

bool acp_identity_env_relevant(std::string_view name)
{
    for (auto prefix : relevant_prefixes) {
        if (name.starts_with(prefix))
            return true;
    }
    return any_profile_claims_env_var(name);
}

// Every key and value here feeds the hash, so renaming a key, adding one or writing a value
// differently changes the identity of existing agents.
Value acp_agent_identity_document(AgentLaunch const& launch)
{
    Value document = Value::object();
    document["command"] = launch.command;
    Value args = Value::array();
    for (auto const& arg : launch.args)
        args.push_back(arg);
    // The index found in launch.args fits the JSON array too, because the loop above copied the
    // arguments one for one.
    if (auto match = acp_catalog_match_command(launch.args))
        args[match->arg_index] = std::string(match->package);
    document["args"] = std::move(args);
    // std::map keeps its names in ascending byte order already.
    Value environment = Value::object();
    // The value goes in with the name, so changing a relevant variable's value changes the
    // identity, and the document can contain credentials in plain text.
    for (auto const& [name, value] : launch.environment) {
        if (acp_identity_env_relevant(name))
            environment[name] = value;
    }
    document["environment"] = std::move(environment);
    // A missing value is written as null rather than left out, so the document has the same keys
    // for every launch.
    document["profile_id"] = launch.profile_id ? Value(*launch.profile_id) : Value();
    if (launch.profile) {
        Value profile = Value::object();
        profile["provider"] = acp_provider_to_json(launch.profile->provider);
        profile["region"] = launch.profile->region ? Value(*launch.profile->region) : Value();
        profile["directory"] = launch.profile->directory.string();
        document["profile"] = std::move(profile);
    } else {
        document["profile"] = Value();
    }
    document["cwd"] = launch.cwd.string();
    document["permission"] = std::string(permission_word(launch.permission));
    if (launch.adapter) {
        // Keeps what stands before the first space: "pkg 1.2" gives "pkg". Without a space, find
        // returns npos and substr takes the whole text.
        auto const space = launch.adapter->find(' ');
        document["adapter"] = launch.adapter->substr(0, space);
    } else {
        document["adapter"] = Value();
    }
    return document;
}

std::string acp_agent_identity(AgentLaunch const& launch)
{
    // The hash covers the exact bytes the JSON writer produces, so a change in its formatting
    // would change every identity.
    return common::crypto::sha256_hex(common::json::write(acp_agent_identity_document(launch)));
}

std::string acp_agent_identity(AcpAgent const& agent)
{
    return acp_agent_identity(agent.launch);
}

}
