// The checks of the fields the cloud sets on an agent instance: instance and profile ids, the
// working folder, the parallelism, the permission policy.
//
// Texts: "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit";
// "cwd must be an absolute path, got '{}'"; "cwd '{}' is not a directory on this machine";
// "parallelism must be a whole number"; "parallelism must be between 1 and 32, got {}";
// "unknown permission policy '{}' (expected deny | allow | ask)".
//
// Pure functions; check_agent_cwd reads the file system (one stat).
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/acp_agent.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

// Nothing when `id` is 1 to 64 ASCII letters, digits, "-" or "_" beginning with a letter or digit.
std::optional<std::string> valid_profile_id(std::string_view id);

// The text as given when it is an absolute path ("/" first) of an existing directory, links
// followed.
std::expected<std::string, std::string> check_agent_cwd(std::string_view text);

// A JSON unsigned integer from 1 to 32.
std::expected<std::uint32_t, std::string> parse_parallelism(common::json::Value const& value);

// Lenient: trimmed, ASCII letters lowered; "deny" and "reject", "allow", "ask".
std::expected<AgentPermissionPolicy, std::string> parse_permission_policy(std::string_view text);

std::string_view permission_policy_text(AgentPermissionPolicy policy);

}
