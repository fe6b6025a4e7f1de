// The web interface's keychain: keychain_get, keychain_set and keychain_delete keep its secrets
// (the cloud sign-in tokens, the secret parameters of local tool servers) in the credential store,
// all under one service name, and only for keys that the key guard allows.
//
// The guard allows "zarn_api_token", every "tool_secret." key, and then either the keys of the
// installed allow-list (KeychainAllowedKeys, filled once by the setup step from the configuration's
// secretKeys) or, while no list or an empty one is installed, every "brand_" key. Keys are compared
// byte for byte.
//
// The three commands are synchronous (UI thread); each holds the UI thread for one call of the
// store. Nothing here keeps a copy of a value; the value argument of keychain_set is wiped once
// stored. Values are never logged.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_value.h"
#include "common/state/install_once.h"
#include "desktop/dispatcher/command_bodies.h"
#include "platform/credentials/credential_store.h"

namespace zarn::desktop {

// The keys allowed besides the fixed ones: installed once per process, never changed afterwards.
// Start-up creates one and passes it to the setup step and to the keychain commands.
using KeychainAllowedKeys = common::InstallOnce<std::vector<std::string>>;

// The identifier of the program's earliest releases, whose entries live under
// keychain_legacy_service_name; every other identifier is its own service name.
inline constexpr std::string_view keychain_legacy_identifier = "com.zarn.client";
inline constexpr std::string_view keychain_legacy_service_name = "zarn-desktop";

// The service name under which the entries of an application identifier are kept.
std::string keychain_service_name(std::string_view identifier);

// Nothing when `key` is allowed, else "keychain key not allowed: {key}". `installed` is the
// installed allow-list, or nullptr while none is installed.
std::expected<void, std::string> keychain_key_allowed(std::string_view key, std::vector<std::string> const* installed);

// Installs the allow-list unless one is installed already; a second list is dropped with the
// warning "keychain: brand secret keys already installed — ignoring the second set" (target
// zarn_desktop_lib::commands). Called by the setup step with the configuration's
// "brand-guard"/secretKeys list, also when that list is empty. Returns whether it took.
bool install_keychain_allowed_keys(KeychainAllowedKeys& allowed, std::vector<std::string> keys);

// The reply of keychain_get: the stored text, or null when there is no entry.
common::json::Value keychain_get_reply(std::optional<platform::credentials::SecretText> const& stored);

struct KeychainServices {
    std::shared_ptr<platform::credentials::CredentialStore> store;
    // keychain_service_name() of the running application's identifier.
    std::string service_name;
    // Lives as long as the process (start-up owns it).
    KeychainAllowedKeys const& allowed_keys;
};

std::expected<void, std::string> register_keychain_commands(
    CommandBodies& bodies, std::shared_ptr<const KeychainServices> services);

}
