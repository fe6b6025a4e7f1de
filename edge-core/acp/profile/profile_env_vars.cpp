/*
 * Decides whether an environment variable belongs to a provider's profile by looking its name up
 * in fixed tables. Each provider has one table of whole names and one of prefixes, and its
 * function hands both to a shared matcher. The lookup by AuthProvider picks one of these
 * functions, and the question across providers goes through that same lookup.
 */
#include "edge-core/acp/profile/profile_env_vars.h"

#include <algorithm>
#include <array>

namespace zarn::edge::acp {

namespace {

// The bare prefix matches as well: "KIMI_MODEL_" is claimed, "KIMI_MODEL" is not. The table sizes
// are deduced, so tables of different lengths share this one matcher.
template <std::size_t Exact, std::size_t Prefixes>
bool claims(std::array<std::string_view, Exact> const& exact, std::array<std::string_view, Prefixes> const& prefixes,
    std::string_view name)
{
    return std::find(exact.begin(), exact.end(), name) != exact.end()
        || std::any_of(
            prefixes.begin(), prefixes.end(), [&](std::string_view prefix) { return name.starts_with(prefix); });
}

constexpr std::array<std::string_view, 15> claude_exact = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_PROFILE",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_AWS_API_KEY",
    "ANTHROPIC_CUSTOM_HEADERS",
    "CLAUDE_CONFIG_DIR",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_API_KEY_HELPER",
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS",
    "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR",
};
// The declared size must equal the number of entries. A spare slot would hold an empty prefix,
// which every name starts with, so the provider would claim every variable.
constexpr std::array<std::string_view, 1> claude_prefixes = { "CLAUDE_CODE_OAUTH_" };

constexpr std::array<std::string_view, 11> codex_exact = {
    "CODEX_HOME",
    "CODEX_CONFIG",
    "CODEX_API_KEY",
    "CODEX_ACCESS_TOKEN",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "OPENAI_ORG_ID",
    "OPENAI_ORGANIZATION",
    "OPENAI_PROJECT_ID",
    "MODEL_PROVIDER",
    "DEFAULT_AUTH_REQUEST",
};
constexpr std::array<std::string_view, 2> codex_prefixes = { "CODEX_AUTH_", "OPENAI_AUTH_" };

constexpr std::array<std::string_view, 7> kimi_exact = {
    "KIMI_API_KEY",
    "KIMI_BASE_URL",
    "KIMI_OAUTH_HOST",
    "KIMI_CODE_HOME",
    "KIMI_SHARE_DIR",
    "KIMI_CODE_BASE_URL",
    "KIMI_CODE_CUSTOM_HEADERS",
};
constexpr std::array<std::string_view, 2> kimi_prefixes = { "KIMI_MODEL_", "KIMI_CODE_OAUTH_" };

}

bool claude_is_profile_env_var(std::string_view name)
{
    return claims(claude_exact, claude_prefixes, name);
}

bool codex_is_profile_env_var(std::string_view name)
{
    return claims(codex_exact, codex_prefixes, name);
}

bool kimi_is_profile_env_var(std::string_view name)
{
    return claims(kimi_exact, kimi_prefixes, name);
}

bool is_profile_env_var(AuthProvider provider, std::string_view name)
{
    switch (provider) {
    case AuthProvider::Claude:
        return claude_is_profile_env_var(name);
    case AuthProvider::Codex:
        return codex_is_profile_env_var(name);
    case AuthProvider::Kimi:
        return kimi_is_profile_env_var(name);
    }
    // Reached only by a value that none of the cases names; it claims nothing.
    return false;
}

bool any_profile_claims_env_var(std::string_view name)
{
    // This list is kept by hand: a provider added to the enum and the switch is not asked here
    // until it is added too.
    for (auto provider : { AuthProvider::Claude, AuthProvider::Codex, AuthProvider::Kimi }) {
        if (is_profile_env_var(provider, name))
            return true;
    }
    return false;
}

}
