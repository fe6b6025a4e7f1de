// The Kimi profile: a folder handed to the Kimi tool through KIMI_CODE_HOME and KIMI_SHARE_DIR.
// Inside it the tool must read config.toml (never config.json), every provider must be the
// managed Kimi Code provider, no provider, model or service may carry a key, headers, environment
// or endpoint of its own, and an OAuth section must keep its credentials in the profile's file
// store. Only the profile folder is inspected.
//
// Refusals (all begin with the code word):
//   "auth_profile_conflict: use config.toml for Kimi profiles"
//   "auth_profile_conflict: cannot inspect Kimi settings"
//   "auth_profile_conflict: invalid Kimi settings"
//   "auth_profile_conflict: invalid Kimi providers"
//   "auth_profile_conflict: Kimi profiles require the managed Kimi Code provider"
//   "auth_profile_conflict: Kimi models must use the profile's managed provider"
//   "auth_profile_conflict: remove {key} from Kimi profile settings"
//   "auth_profile_conflict: remove the Kimi endpoint override"
//   "auth_profile_conflict: Kimi OAuth must use the profile's local credential store"
//   "auth_profile_conflict: use the Kimi profile's local login and settings"
//
// Safe from any thread; the check reads files and so blocks.
#pragma once

#include "common/json/json_value.h"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

// The two login regions' endpoints: the only values the settings check accepts.
struct KimiRegionEndpoints {
    std::string_view oauth_host;
    std::string_view coding_api_base;
};
inline constexpr KimiRegionEndpoints kimi_global_endpoints { "https://auth.kimi.com",
    "https://api.kimi.com/coding/v1" };
inline constexpr KimiRegionEndpoints kimi_mainland_endpoints { "https://auth.moonshot.cn",
    "https://api.moonshot.cn/coding/v1" };

std::expected<void, std::string> check_kimi_provider_entry(common::json::Value const& entry);

// `cwd` is not read: only the profile folder matters.
std::expected<void, std::string> check_kimi_config_conflicts(
    std::filesystem::path const& profile_directory, std::filesystem::path const& cwd);

std::expected<void, std::string> check_kimi_launch_overrides(std::span<std::string const> args);

}
