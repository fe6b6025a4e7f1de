// The credential store: secret texts kept by the desktop's keyring, each entry addressed by a
// service name and a user name (the key). One interface for everything in the program that keeps
// secrets there (the keychain commands, the vault's native secrets, "keyring://" references):
// start-up creates the Secret Service store (credential_store_secret.h) and passes it down; tests
// use the in-memory fake (credential_store_fake.h).
//
// There is no fallback: when no keyring service is reachable, every call fails with the store's
// error text and nothing is written anywhere else.
//
// Error texts (what callers pass on unchanged):
//   "Couldn't access platform secure storage: {}"  the service is missing or the keyring is locked
//   "Platform secure storage failure: {}"          any other failure of the service
// Neither ever contains a secret value.
//
// Thread rules: every method may be called from any thread, also at once; a call blocks until the
// keyring answers (a D-Bus round trip).
#pragma once

#include "platform/credentials/secret_text.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::platform::credentials {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored value, nullopt when the store has no such entry, or the store's error text.
    virtual std::expected<std::optional<SecretText>, std::string> get_password(
        std::string_view service, std::string_view user)
        = 0;
    // Creates the entry or replaces its value.
    virtual std::expected<void, std::string> set_password(
        std::string_view service, std::string_view user, std::string_view value)
        = 0;
    // Removes the entry; succeeds also when there was none.
    virtual std::expected<void, std::string> delete_credential(std::string_view service, std::string_view user) = 0;
};

enum class CredentialFailure {
    // The keyring cannot be reached or opened: no Secret Service on the session bus, no session
    // bus, a locked collection.
    NoStorageAccess,
    // The keyring answered with an error.
    PlatformFailure,
};

// The store's error text for a failure and its cause.
std::string credential_error_text(CredentialFailure failure, std::string_view cause);

// The causes the stores give for the failures that are known in advance, so that the fake and the
// Secret Service store report them in the same words.
inline constexpr std::string_view credential_locked_cause = "the keyring collection is locked";
inline constexpr std::string_view credential_service_missing_prefix = "no Secret Service on the session bus: ";

}
