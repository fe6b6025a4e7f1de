// Changing the native vault together with the catalog: storing a native alias's values, removing an
// alias, recovering from an interrupted change, and the read-only inspection of the activation.
//
// A change touches two stores that cannot be updated together, the keyring and the catalog file.
// Each operation takes the catalog lock, checks the caller's revision, takes the native writer and
// first finishes any interrupted change (the clean-up of native.h); a store or removal then writes
// the pending record before it touches either store and saves the catalog before the clean-up
// deletes what the catalog no longer names. Whatever step a crash stops at, the next clean-up keeps
// exactly the entries the saved catalog uses:
//   store stopped after the pending record or the entry write: the old record stays, the new entry
//     goes; after the catalog write: the new entry stays, the previous one goes;
//   removal stopped after the pending record: the alias and its entry stay; after the catalog
//     write: the entry goes.
//
// Error texts: the constants below, and those of catalog_operations.h, native.h, native_backend.h
// and catalog_validation.h.
//
// Threads: everything blocks (file locks, files, the keyring): run it on the blocking pool.
#pragma once

#include "edge-core/secrets/catalog_operations.h"
#include "edge-core/secrets/native_backend.h"
#include "platform/credentials/credential_store.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view native_catalog_not_loaded_text = "native vault catalog could not be loaded";
inline constexpr std::string_view native_fields_mismatch_text
    = "provide exactly the alias's selected fields to replace its provider or values";
inline constexpr std::string_view native_values_limits_text
    = "native values require 1-64 fields, 1-65536 bytes each and at most 262144 bytes total";
inline constexpr std::string_view native_not_encoded_text = "native secret could not be encoded";
inline constexpr std::string_view native_encoding_too_large_text = "encoded native secret exceeds 524288 bytes";
inline constexpr std::string_view native_write_failed_text
    = "native vault write failed; check OS keychain access and entry size limits";
inline constexpr std::string_view native_catalog_not_saved_text
    = "native vault catalog could not be saved; retry recovery";
inline constexpr std::string_view alias_not_configured_text = "secret alias is not configured";

struct NativeValueLimits {
    std::size_t max_fields = 64;
    std::size_t max_value_bytes = 65536;
    std::size_t max_total_bytes = 262144;
    std::size_t max_encoded_bytes = 524288;
};

// The steps after which a crash leaves something for the clean-up.
enum class NativeChangeStep {
    StorePendingWritten,
    StoreEntryWritten,
    StoreCatalogWritten,
    RemovePendingWritten,
    RemoveCatalogWritten,
};

// What the native operations need of the program.
struct NativeChangeServices {
    std::shared_ptr<platform::credentials::CredentialStore> store;
    // The keyring service name of the program's identifier.
    std::string keychain_service;
    NativeVaultLimits limits {};
    NativeValueLimits value_limits {};
    // Tests only: returns true to end the operation right after the step, as a kill there would
    // (locks released, nothing undone). The operation then fails with native_change_stopped_text.
    std::function<bool(NativeChangeStep)> stop_after {};
};

inline constexpr std::string_view native_change_stopped_text = "native vault change stopped";

// Creates the native alias `alias`, gives it new values under a new entry, or turns a 1Password
// alias native. `label`, when given (empty included), replaces the alias's label.
std::expected<CatalogState, std::string> native_store_blocking(NativeChangeServices const& services,
    std::filesystem::path const& vault_folder, std::string_view revision, std::string_view alias,
    std::optional<std::string> const& label, NativeValues const& values);

// Takes `alias` (of either provider) out of the catalog, then deletes its entry.
std::expected<CatalogState, std::string> native_remove_blocking(NativeChangeServices const& services,
    std::filesystem::path const& vault_folder, std::string_view revision, std::string_view alias);

// Finishes or undoes an interrupted change; with nothing pending it changes nothing.
std::expected<CatalogState, std::string> native_recover_blocking(
    NativeChangeServices const& services, std::filesystem::path const& vault_folder, std::string_view revision);

// The activation's inspection: the catalog lock and the state, no revision and no writer.
std::expected<CatalogState, std::string> catalog_pending_check_blocking(std::filesystem::path const& vault_folder);

}
