// The compiled-in descriptor of each authentication-profile provider (Claude, Codex, Kimi): its
// status command, the variables that point its tool at a profile folder, its login command and
// regions, its hooks, how an agent process that uses it is recognised, and its usage probe. The
// hooks are reached only through the table, indexed by AuthProvider.
//
// Readers: the agent identity (is_profile_env_var), the opening and restoring of agent sessions
// (check_config_conflicts, through AgentServices::check_profile_directory) and the cloud's agent
// list (acp_launch). The probes, login data, config_env_vars, init_profile_dir and
// check_launch_overrides serve a host that manages profiles.
//
// Constant data; safe from any thread.
#pragma once

#include "common/json/json_value.h"
#include "common/process/spawn.h"
#include "edge-core/acp/profile/auth_provider.h"
#include "edge-core/acp/profile/probe_process.h"
#include "edge-core/acp/profile/profile_records.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zarn::edge::acp {

// Where the machine-wide settings that the checks read live; tests point them elsewhere.
struct ProfileCheckSettings {
    // The Claude tool's managed settings on Linux.
    std::filesystem::path claude_managed_settings = "/etc/claude-code/managed-settings.json";
};

using StatusParse = ProfileStatus (*)(std::uint32_t exit_code, std::string_view output);
using StatusProbeStart = boost::asio::awaitable<ProfileStatus> (*)(ProbeContext, common::process::SpawnOptions);
using UsageProbeStart
    = boost::asio::awaitable<std::optional<ProfileLimits>> (*)(ProbeContext, common::process::SpawnOptions);
using RateLimitFromUpdate = std::optional<LimitWindow> (*)(common::json::Value const& update);
using ProfileDirectoryHook = std::expected<void, std::string> (*)(std::filesystem::path const& profile_directory);
using ConfigConflictCheck = std::expected<void, std::string> (*)(std::filesystem::path const& profile_directory,
    std::filesystem::path const& cwd, ProfileCheckSettings const& settings);
using LaunchOverrideCheck = std::expected<void, std::string> (*)(std::span<std::string const> args);

// The caller runs the command to its end and hands its output to `parse`.
struct CommandStatusProbe {
    std::string_view program;
    std::span<std::string_view const> args;
    StatusParse parse;
};

// The probe starts and drives the process itself.
struct CustomStatusProbe {
    std::string_view program;
    std::span<std::string_view const> args;
    StatusProbeStart start;
};

using StatusProbe = std::variant<CommandStatusProbe, CustomStatusProbe>;

struct ProfileLoginRegion {
    std::string_view id;
    std::string_view label;
    std::string_view login_command;
    std::span<std::pair<std::string_view, std::string_view> const> env;
};

// An agent that runs the provider's ACP adapter package, or the provider's own program in ACP mode.
struct AdapterLaunch {
    std::string_view package;
};
struct NativeLaunch {
    std::string_view program;
    std::span<std::string_view const> args;
};
using AcpLaunch = std::variant<AdapterLaunch, NativeLaunch>;

struct UsageProbe {
    std::string_view program;
    std::span<std::string_view const> args;
    UsageProbeStart start;
    RateLimitFromUpdate rate_limit_from_update;
};

struct AuthProfileDescriptor {
    StatusProbe status_probe;
    std::string_view provider;
    std::span<std::string_view const> config_env_vars;
    std::string_view login_command;
    std::span<ProfileLoginRegion const> login_regions;
    bool (*is_profile_env_var)(std::string_view name);
    ProfileDirectoryHook init_profile_dir;
    ConfigConflictCheck check_config_conflicts;
    LaunchOverrideCheck check_launch_overrides;
    AcpLaunch acp_launch;
    std::optional<UsageProbe> usage_probe;
};

extern std::array<AuthProfileDescriptor, 3> const PROFILE_DESCRIPTORS;

AuthProfileDescriptor const& profile_descriptor(AuthProvider provider);

// Accepts anything.
std::expected<void, std::string> profile_hook_none(std::filesystem::path const& profile_directory);
std::expected<void, std::string> launch_hook_none(std::span<std::string const> args);

// The provider's check that no configuration file overrides the profile's login.
std::expected<void, std::string> check_config_conflicts(AuthProvider provider,
    std::filesystem::path const& profile_directory, std::filesystem::path const& cwd,
    ProfileCheckSettings const& settings = {});

}
