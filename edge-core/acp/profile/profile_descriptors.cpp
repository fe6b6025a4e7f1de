/*
 * Ties each login provider to its commands, environment variables, checks and probes in one
 * constant table, so that callers can treat the three tools alike. A lookup turns the provider's
 * numeric value into a row, and the config check calls the function stored in that row. Small
 * adapters give the differing checks one signature, and hooks that do nothing fill the places
 * where a tool needs no work.
 */
#include "edge-core/acp/profile/profile_descriptors.h"

#include "edge-core/acp/profile/claude_profile.h"
#include "edge-core/acp/profile/claude_usage_probe.h"
#include "edge-core/acp/profile/codex_profile.h"
#include "edge-core/acp/profile/codex_status_probe.h"
#include "edge-core/acp/profile/kimi_profile.h"
#include "edge-core/acp/profile/kimi_status_probe.h"
#include "edge-core/acp/profile/profile_env_vars.h"

namespace zarn::edge::acp {

namespace {

using namespace std::string_view_literals;

// These lists leave out the program name, which the table gives beside them.
constexpr std::string_view claude_status_args[] = { "auth"sv, "status"sv, "--json"sv };
constexpr std::string_view codex_status_args[] = { "app-server"sv, "--listen"sv, "stdio://"sv };
// Port 0 lets the system choose a free port, which is why the probe has to learn the real one from
// the tool's output. The host must stay in step with the address the probe searches for there.
constexpr std::string_view kimi_status_args[]
    = { "web"sv, "--no-open"sv, "--host"sv, "127.0.0.1"sv, "--port"sv, "0"sv };
// The last argument is the inline JSON value of --settings, written as a raw string so that its
// quotes need no escapes.
constexpr std::string_view claude_usage_args[]
    = { "-p"sv, "--input-format"sv, "stream-json"sv, "--output-format"sv, "stream-json"sv, "--verbose"sv,
          "--strict-mcp-config"sv, "--no-session-persistence"sv, "--settings"sv, R"({"disableAllHooks":true})"sv };
constexpr std::string_view kimi_acp_args[] = { "acp"sv };

constexpr std::string_view claude_env_vars[] = { "CLAUDE_CONFIG_DIR"sv };
constexpr std::string_view codex_env_vars[] = { "CODEX_HOME"sv };
constexpr std::string_view kimi_env_vars[] = { "KIMI_CODE_HOME"sv, "KIMI_SHARE_DIR"sv };

// Built from the same constants that the settings check accepts, so a region's endpoints cannot
// drift apart from what the check allows.
constexpr std::pair<std::string_view, std::string_view> kimi_global_env[] = {
    { "KIMI_CODE_OAUTH_HOST", kimi_global_endpoints.oauth_host },
    { "KIMI_CODE_BASE_URL", kimi_global_endpoints.coding_api_base },
};
constexpr std::pair<std::string_view, std::string_view> kimi_mainland_env[] = {
    { "KIMI_CODE_OAUTH_HOST", kimi_mainland_endpoints.oauth_host },
    { "KIMI_CODE_BASE_URL", kimi_mainland_endpoints.coding_api_base },
};
// Each region pairs its login command with the matching endpoint variables. The command and the
// variables must name the same region, or the login would go to the other one's host.
constexpr ProfileLoginRegion kimi_regions[] = {
    { "global", "Kimi Code (Global)", "kimi login --region global", kimi_global_env },
    { "mainland-cn", "Kimi Code (Mainland China)", "kimi login --region mainland-cn", kimi_mainland_env },
};

// The only one of the three adapters that uses the settings argument: it picks out the managed
// settings for the Claude check.
std::expected<void, std::string> claude_conflicts(std::filesystem::path const& profile_directory,
    std::filesystem::path const& cwd, ProfileCheckSettings const& settings)
{
    return check_claude_settings_conflicts(profile_directory, cwd, settings.claude_managed_settings);
}

// Drops the settings argument, which the Codex check does not take, and passes both folders on.
std::expected<void, std::string> codex_conflicts(
    std::filesystem::path const& profile_directory, std::filesystem::path const& cwd, ProfileCheckSettings const&)
{
    return check_codex_config_conflicts(profile_directory, cwd);
}

// Passes the working folder on for the sake of the common signature, although the Kimi check
// ignores it.
std::expected<void, std::string> kimi_conflicts(
    std::filesystem::path const& profile_directory, std::filesystem::path const& cwd, ProfileCheckSettings const&)
{
    return check_kimi_config_conflicts(profile_directory, cwd);
}

}

// Succeeds for every folder, so a row without setup work still holds a callable function and
// callers need no test for an empty one.
std::expected<void, std::string> profile_hook_none(std::filesystem::path const&)
{
    return {};
}

// The counterpart for launch arguments: it accepts every list, the empty one included.
std::expected<void, std::string> launch_hook_none(std::span<std::string const>)
{
    return {};
}

// The order of the rows is part of the contract, because they are found by the provider's numeric
// value: the third row, Kimi, answers value 2. A new provider needs its row at the matching
// position and a larger array size. Within a row the designated initializers must follow the order
// in which the members are declared.
std::array<AuthProfileDescriptor, 3> const PROFILE_DESCRIPTORS = { {
    {
        .status_probe = CommandStatusProbe { "claude", claude_status_args, parse_claude_auth_status },
        .provider = "claude",
        .config_env_vars = claude_env_vars,
        .login_command = "claude auth login",
        .login_regions = {},
        .is_profile_env_var = claude_is_profile_env_var,
        .init_profile_dir = profile_hook_none,
        .check_config_conflicts = claude_conflicts,
        .check_launch_overrides = launch_hook_none,
        .acp_launch = AdapterLaunch { "claude-agent-acp" },
        .usage_probe
        = UsageProbe { "claude", claude_usage_args, start_claude_usage_probe, claude_rate_limit_from_update },
    },
    {
        .status_probe = CustomStatusProbe { "codex", codex_status_args, start_codex_status_probe },
        .provider = "codex",
        .config_env_vars = codex_env_vars,
        .login_command = R"(codex -c 'cli_auth_credentials_store="file"' login)",
        .login_regions = {},
        .is_profile_env_var = codex_is_profile_env_var,
        .init_profile_dir = init_codex_profile_dir,
        .check_config_conflicts = codex_conflicts,
        .check_launch_overrides = check_codex_launch_overrides,
        .acp_launch = AdapterLaunch { "codex-acp" },
        .usage_probe = std::nullopt,
    },
    {
        .status_probe = CustomStatusProbe { "kimi", kimi_status_args, start_kimi_status_probe },
        .provider = "kimi",
        .config_env_vars = kimi_env_vars,
        .login_command = "kimi login",
        .login_regions = kimi_regions,
        .is_profile_env_var = kimi_is_profile_env_var,
        .init_profile_dir = profile_hook_none,
        .check_config_conflicts = kimi_conflicts,
        .check_launch_overrides = check_kimi_launch_overrides,
        .acp_launch = NativeLaunch { "kimi", kimi_acp_args },
        .usage_probe = std::nullopt,
    },
} };

// The provider must have a row, since operator[] does not check the range. The reference points
// into the constant table, so callers may keep it without owning anything.
AuthProfileDescriptor const& profile_descriptor(AuthProvider provider)
{
    return PROFILE_DESCRIPTORS[static_cast<std::size_t>(provider)];
}

// The call inside goes to the row's function member of the same name, not back to this function.
// Its refusal text is returned unchanged, so the wording is decided by each provider's own check.
std::expected<void, std::string> check_config_conflicts(AuthProvider provider,
    std::filesystem::path const& profile_directory, std::filesystem::path const& cwd,
    ProfileCheckSettings const& settings)
{
    return profile_descriptor(provider).check_config_conflicts(profile_directory, cwd, settings);
}

}
