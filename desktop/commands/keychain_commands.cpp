/*
 * Runs the three keychain commands against the credential store. Each command first passes its key
 * through the guard, which combines fixed rules with the allow-list installed at start-up, and
 * only then calls the store under the configured service name. Refusals and store errors come back
 * as error text; set and delete answer null on success. The allow-list is shared with the setup
 * step, which fills it once.
 */
#include "desktop/commands/keychain_commands.h"

#include <algorithm>

#include "common/logging/logging.h"
#include "common/try.h"
#include "platform/credentials/secret_text.h"

namespace zarn::desktop {

namespace {

using common::json::Value;

constexpr std::string_view api_token_key = "zarn_api_token";
constexpr std::string_view tool_secret_prefix = "tool_secret.";
constexpr std::string_view brand_prefix = "brand_";

auto& log()
{
    return common::logging::logger("zarn_desktop_lib::commands");
}

// The guard, then the service name: a refused key never reaches the store.
std::expected<void, std::string> guard(KeychainServices const& services, std::string_view key)
{
    // The list is fetched anew for each command, so one installed after registration applies from
    // the next call on.
    return keychain_key_allowed(key, services.allowed_keys.get());
}

CommandResult keychain_get(KeychainServices const& services, std::string const& key)
{
    TRY(guard(services, key));
    auto stored = services.store->get_password(services.service_name, key);
    if (!stored)
        return std::unexpected(std::move(stored).error());
    return keychain_get_reply(*stored);
}

// Takes the value by non-const reference in order to wipe the caller's own string, not a copy.
// This happens whether the key is refused, the store reports an error or the value is stored.
CommandResult keychain_set(KeychainServices const& services, std::string const& key, std::string& value)
{
    auto allowed = guard(services, key);
    if (!allowed) {
        platform::credentials::wipe_string(value);
        return std::unexpected(std::move(allowed).error());
    }
    auto stored = services.store->set_password(services.service_name, key, value);
    // Wiping has to follow the store call, which still needs the text, and precede the error
    // check, so that a failed store doesn't leave it behind.
    platform::credentials::wipe_string(value);
    if (!stored)
        return std::unexpected(std::move(stored).error());
    return Value(nullptr);
}

CommandResult keychain_delete(KeychainServices const& services, std::string const& key)
{
    TRY(guard(services, key));
    TRY(services.store->delete_credential(services.service_name, key));
    return Value(nullptr);
}

}

std::string keychain_service_name(std::string_view identifier)
{
    if (identifier == keychain_legacy_identifier)
        return std::string(keychain_legacy_service_name);
    return std::string(identifier);
}

// With {"brand_a"} installed, "brand_a" passes and "brand_b" is refused; with an empty list or
// nullptr both pass by their prefix. "other" passes only if it is listed.
std::expected<void, std::string> keychain_key_allowed(std::string_view key, std::vector<std::string> const* installed)
{
    // Tested before the list, so an installed list that omits these keys can't shut them out.
    if (key == api_token_key || key.starts_with(tool_secret_prefix))
        return {};
    if (installed != nullptr && !installed->empty()) {
        // An installed list replaces the "brand_" rule: only its own keys pass.
        if (std::ranges::find(*installed, key) != installed->end())
            return {};
    } else if (key.starts_with(brand_prefix)) {
        return {};
    }
    return std::unexpected("keychain key not allowed: " + std::string(key));
}

bool install_keychain_allowed_keys(KeychainAllowedKeys& allowed, std::vector<std::string> keys)
{
    if (allowed.install(std::move(keys)))
        return true;
    ZARN_LOG_WARN(log(), "keychain: brand secret keys already installed — ignoring the second set");
    return false;
}

Value keychain_get_reply(std::optional<platform::credentials::SecretText> const& stored)
{
    // An entry holding empty text answers an empty string, so null stands only for a missing
    // entry.
    if (!stored)
        return Value(nullptr);
    return Value(std::string(stored->view()));
}

// Each body holds its own pointer to the services, which therefore live as long as the registered
// commands. The first registration that fails ends the function with its error.
std::expected<void, std::string> register_keychain_commands(
    CommandBodies& bodies, std::shared_ptr<const KeychainServices> services)
{
    TRY(bodies.set_sync("keychain_get",
        [services](CommandRequest& request) { return keychain_get(*services, request.args.get<std::string>("key")); }));
    TRY(bodies.set_sync("keychain_set", [services](CommandRequest& request) {
        return keychain_set(*services, request.args.get<std::string>("key"), request.args.get<std::string>("value"));
    }));
    TRY(bodies.set_sync("keychain_delete", [services](CommandRequest& request) {
        return keychain_delete(*services, request.args.get<std::string>("key"));
    }));
    return {};
}

}
