// The Codex profile: a folder handed to the Codex tool as CODEX_HOME. Its login must stay in that
// folder (the tool's file credential store) and the tool must talk to its own OpenAI provider, so
// configuration that moves the credentials, names another provider or base address, and launch
// arguments that override the configuration are refused.
//
// Texts (all but the first begin with the code word):
//   "cannot initialize Codex profile settings"
//   "auth_profile_conflict: cannot inspect Codex settings"       (unreadable, or not UTF-8)
//   "auth_profile_conflict: invalid Codex settings"              (not TOML)
//   "auth_profile_conflict: missing Codex profile settings"
//   "auth_profile_conflict: Codex profiles require cli_auth_credentials_store = file"
//   "auth_profile_conflict: remove {key} override from Codex settings"
//   "auth_profile_conflict: remove OpenAI provider overrides from Codex settings"
//   "auth_profile_conflict: invalid Codex settings profiles"
//   "auth_profile_conflict: use Codex profile settings instead of adapter configuration overrides"
//
// Safe from any thread; the file functions block.
#pragma once

#include "common/json/json_value.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace zarn::edge::acp {

// Writes `cli_auth_credentials_store = "file"` into a new config.toml; an existing one is left alone.
std::expected<void, std::string> init_codex_profile_dir(std::filesystem::path const& profile_directory);

// The file's TOML document; none when the file does not exist.
std::expected<std::optional<common::json::Value>, std::string> read_codex_config_file(
    std::filesystem::path const& path);

// One table and, recursively, the tables of its "profiles".
std::expected<void, std::string> check_codex_config_table(common::json::Value const& table);

// The profile's config.toml, then .codex/config.toml in the working folder and every folder above it.
std::expected<void, std::string> check_codex_config_conflicts(
    std::filesystem::path const& profile_directory, std::filesystem::path const& cwd);

std::expected<void, std::string> check_codex_launch_overrides(std::span<std::string const> args);

}
