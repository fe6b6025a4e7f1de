// The Claude profile: a configuration folder handed to the Claude tool through CLAUDE_CONFIG_DIR,
// whose login must be the tool's own first-party login. Anything that would make the tool use an
// API key, a key helper, another provider or other endpoints silently replaces that login, so
// the status parser reports such a state as "unknown" and the settings check refuses files that
// set it.
//
// Refusals of check_claude_settings_conflicts (the first file that fails decides):
//   "auth_profile_conflict: cannot inspect Claude settings"      (a file that exists but cannot be read)
//   "auth_profile_conflict: invalid Claude settings"             (not JSON)
//   "auth_profile_conflict: remove apiKeyHelper from Claude settings"
//   "auth_profile_conflict: invalid env in Claude settings"
//   "auth_profile_conflict: remove {NAME} to use an ACP profile"
//
// Pure functions apart from reading the settings files; safe from any thread (file reads block).
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/profile/profile_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

// The status of "claude auth status --json" from its exit code and standard output.
ProfileStatus parse_claude_auth_status(std::uint32_t exit_code, std::string_view output);

// A JSON string member of at most 256 bytes without control characters, unchanged.
std::optional<std::string> claude_text_field(common::json::Value const& object, std::string_view name);

std::expected<void, std::string> check_claude_settings_file(std::filesystem::path const& path);

// The profile's own settings.json, the project settings of the working folder and of every folder
// above it (.claude/settings.json and .claude/settings.local.json), then the machine's managed
// settings at `managed_settings`.
std::expected<void, std::string> check_claude_settings_conflicts(std::filesystem::path const& profile_directory,
    std::filesystem::path const& cwd, std::filesystem::path const& managed_settings);

}
