// The environment variables each authentication profile claims: the ones that select a provider's
// credentials, endpoints or configuration. Names compare byte for byte, case-sensitive. The agent
// identity hashes the variables a profile claims, so these lists are part of stored bindings:
// change them only together with the identity's golden digests.
//
// Pure functions; safe from any thread.
#pragma once

#include "edge-core/acp/profile/auth_provider.h"

#include <string_view>

namespace zarn::edge::acp {

bool claude_is_profile_env_var(std::string_view name);
bool codex_is_profile_env_var(std::string_view name);
bool kimi_is_profile_env_var(std::string_view name);

// The profile descriptor's hook for `provider`.
bool is_profile_env_var(AuthProvider provider, std::string_view name);
// Whether any profile claims the name, asking Claude, Codex and Kimi in that order.
bool any_profile_claims_env_var(std::string_view name);

}
