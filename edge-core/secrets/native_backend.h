// The native vault's side of the credential store: secrets kept on this machine, one keyring entry
// per secret, holding all of the secret's fields as one compact JSON object of strings.
//
// Entries are named per vault folder: the service name is the keyring service name of the
// program's identifier, ".", "edge.native-secrets.v1." and the SHA-256 (lower-case hex) of the
// vault folder's canonical path, so that the entries of a moved or another vault are not found
// from this one. The user name is "native_secret." and the entry id (32 lower-case hex digits);
// the catalog names an entry by its locator, "native://" and the id.
//
// native_backend_call reads one field for an executor: at most NativeVaultLimits::read_permits
// reads at a time in the process (a further one fails at once, no queueing); the keyring work runs
// on the blocking pool and keeps its permit until that work ends, also when the caller stopped
// waiting. The store's own error texts never pass through (they could hold anything): every store
// failure becomes native_unavailable_text. There is no fallback to a file, ever.
//
// Error texts: native_busy_text, native_locator_invalid_text, native_host_folder_unavailable_text,
// native_unavailable_text, native_absent_text, native_too_large_text, native_invalid_data_text,
// native_field_absent_text, native_stopped_text.
//
// Threads: native_backend_call runs inside the caller's task; the services it is given must outlive
// the read (start-up owns them). The other functions are synchronous and may run on any thread.
#pragma once

#include "common/async/executor.h"
#include "common/async/semaphore.h"
#include "platform/credentials/credential_store.h"
#include "platform/credentials/secret_text.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view native_busy_text
    = "native vault is busy; retry after the pending keychain operations";
inline constexpr std::string_view native_locator_invalid_text = "invalid native secret locator";
inline constexpr std::string_view native_host_folder_unavailable_text = "native vault host directory is unavailable";
inline constexpr std::string_view native_unavailable_text
    = "native vault unavailable; unlock or configure the OS keychain";
inline constexpr std::string_view native_absent_text = "native secret is absent from this host/profile";
inline constexpr std::string_view native_too_large_text = "native secret exceeds its storage limit";
inline constexpr std::string_view native_invalid_data_text = "native secret contains invalid data";
inline constexpr std::string_view native_field_absent_text = "native secret field is absent";
inline constexpr std::string_view native_stopped_text = "native vault operation stopped";

inline constexpr std::string_view native_locator_prefix = "native://";
inline constexpr std::string_view native_service_infix = "edge.native-secrets.v1.";
inline constexpr std::string_view native_user_prefix = "native_secret.";

struct NativeVaultLimits {
    // The largest stored text a read accepts.
    std::size_t stored_text_max_bytes = 524288;
    // Native reads in progress at once in the process.
    std::size_t read_permits = 4;
    // The largest "pending.json" that is read.
    std::size_t pending_max_bytes = 4096;
    // How long a writer waits for another holder of "writer.lock", and how often it tries.
    std::chrono::milliseconds writer_lock_wait_limit { 500 };
    std::chrono::milliseconds writer_lock_poll_interval { 20 };
};

// The process-wide bound on native reads in progress. One per process: start-up creates it with
// the vault's other state and hands it to every read. Any thread.
class NativeReadPermits {
public:
    explicit NativeReadPermits(std::size_t permits = NativeVaultLimits {}.read_permits)
        : semaphore_(permits)
    {
    }

    // A permit if one is free now; never waits.
    std::optional<common::async::Semaphore::Permit> try_acquire() { return semaphore_.try_acquire(); }
    std::size_t available() const { return semaphore_.available_permits(); }

private:
    common::async::Semaphore semaphore_;
};

// What a native read needs of the program.
struct NativeVaultServices {
    std::shared_ptr<platform::credentials::CredentialStore> store;
    common::async::Executor blocking_executor;
    NativeReadPermits* read_permits = nullptr;
    // The keyring service name of the program's identifier (start-up's keychain service name).
    std::string keychain_service;
    NativeVaultLimits limits;
};

// The 32-digit id of "native://" + 32 lower-case hex digits (exactly 41 bytes), else
// native_locator_invalid_text.
std::expected<std::string, std::string> parse_native_locator(std::string_view locator);

// Whether `id` is 32 lower-case hexadecimal digits.
bool is_native_entry_id(std::string_view id);

// The entry a catalog alias names: nullopt when the provider is not "native" or the locator is
// empty, else the id of parse_native_locator or its error.
std::expected<std::optional<std::string>, std::string> native_entry_id(
    std::string_view provider, std::string_view locator);

// The service name of the vault in `vault_folder`, or native_host_folder_unavailable_text when the
// folder cannot be canonicalised (it is missing, for instance).
std::expected<std::string, std::string> native_vault_service_name(
    std::string_view keychain_service, std::filesystem::path const& vault_folder);

// "native_secret." + id.
std::string native_user_name(std::string_view id);

// A secret's fields, name to value, in byte-wise ascending order of the names.
using NativeValues = std::map<std::string, platform::credentials::SecretText, std::less<>>;

// The stored text of a secret: a compact JSON object of strings, keys in byte-wise ascending order.
// The text is built in one allocation, so that no partial copy is left behind, and comes back as a
// SecretText. The writer's size and name rules are the caller's; values are expected to be UTF-8.
platform::credentials::SecretText encode_native_values(NativeValues const& values);

// The value of `field` in the stored text of an entry (a JSON object of strings; white space
// around it allowed; a key given twice: the later value). Errors: native_too_large_text,
// native_invalid_data_text, native_field_absent_text. Every copy of a value it makes but the
// result is wiped.
std::expected<platform::credentials::SecretText, std::string> select_native_value(
    std::string_view stored, std::string_view field, NativeVaultLimits const& limits = {});

// Reads one field of the entry `locator` names in the vault of `vault_folder`.
boost::asio::awaitable<std::expected<platform::credentials::SecretText, std::string>> native_backend_call(
    NativeVaultServices const& services, std::filesystem::path vault_folder, std::string locator, std::string field);

}
