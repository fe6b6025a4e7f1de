// The identity of a running agent: a fingerprint of the facts that decide which account, provider,
// region, permissions and adapter its native sessions belong to. Stable across restarts of the
// same configuration; changed by any of those facts, but not by the pinned version of a catalog
// package or of the adapter.
//
// The identity is the SHA-256 (64 lower-case hex digits) of the compact JSON text of:
//   {"command", "args" (a pinned catalog package without its version), "environment" (the
//    identity-relevant variables, sorted by name), "profile_id", "profile" ({"provider", "region",
//    "directory"} or null), "cwd", "permission" ("deny", "allow" or "ask"), "adapter" (its package)}
//
// Paths are written as their bytes; the launcher refuses paths that are not UTF-8 before an agent
// exists. Pure functions; safe from any thread.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/acp_agent.h"

#include <string>
#include <string_view>

namespace zarn::edge::acp {

// "deny", "allow" or "ask".
std::string_view permission_word(AgentPermissionPolicy policy);

// Whether a launch environment variable enters the identity.
bool acp_identity_env_relevant(std::string_view name);

// The identity document, before hashing.
common::json::Value acp_agent_identity_document(AgentLaunch const& launch);

std::string acp_agent_identity(AcpAgent const& agent);
std::string acp_agent_identity(AgentLaunch const& launch);

}
