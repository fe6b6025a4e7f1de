// The frame every change or report of the secret catalog runs in: the catalog lock (one operation
// on a vault folder at a time, across windows and processes), the revision the caller last saw,
// and the catalog's state as the answer. Save and load of the web interface's secret settings are
// here; the native operations and the activation use the same lock, check and inspection.
//
// The lock is an exclusive lock on "secret-catalog.lock" in the vault folder, tried once and never
// waited for: a second operation, in this process or another, fails at once with
// catalog_busy_text. Nothing is written into the lock file and nothing deletes it.
//
// Error texts: the constants below, and those of secret_catalog_file.h, native.h (the pending
// record) and catalog_validation.h, unchanged.
//
// Threads: everything but serialize_catalog_state blocks (file locks, files): run it on the
// blocking pool.
#pragma once

#include "common/files/file_lock.h"
#include "edge-core/secrets/secret_alias.h"
#include "edge-core/secrets/secret_catalog_file.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::secrets {

inline constexpr std::string_view catalog_folder_unavailable_text = "secret catalog directory unavailable";
inline constexpr std::string_view catalog_lock_unavailable_text = "secret catalog lock unavailable";
inline constexpr std::string_view catalog_busy_text = "secret catalog is busy; retry";
inline constexpr std::string_view catalog_revision_changed_text
    = "secret catalog changed in another window; reload before retrying";
inline constexpr std::string_view catalog_native_dropped_text = "use native removal to delete an OS keychain alias";
inline constexpr std::string_view catalog_native_changed_text = "use native storage to replace a native entry";
inline constexpr std::string_view catalog_native_added_text = "use native storage to create a native entry";
inline constexpr std::string_view catalog_not_inspected_text = "secret catalog could not be inspected";

inline constexpr std::string_view catalog_lock_file_name = "secret-catalog.lock";

// The catalog as an operation leaves it: the answer of every catalog and native operation.
struct CatalogState {
    std::string revision {};
    std::vector<SecretAlias> aliases {};
    // The validator's text for the stored aliases; none when they pass.
    std::optional<std::string> validation_error {};
    // An interrupted native change still awaits its clean-up.
    bool cleanup_pending = false;
};

// Holding the catalog lock: the vault folder and the open, locked lock file. Destroying it
// releases the lock.
class CatalogLock {
public:
    std::filesystem::path const& vault_folder() const { return vault_folder_; }

private:
    friend std::expected<CatalogLock, std::string> lock_secret_catalog(std::filesystem::path const&);
    CatalogLock(std::filesystem::path vault_folder, common::files::LockFile file)
        : vault_folder_(std::move(vault_folder))
        , file_(std::move(file))
    {
    }

    std::filesystem::path vault_folder_;
    common::files::LockFile file_;
};

// Creates the vault folder when missing and takes the lock once, without waiting.
std::expected<CatalogLock, std::string> lock_secret_catalog(std::filesystem::path const& vault_folder);

// The stored revision must equal `expected` byte for byte. Needs the lock.
std::expected<void, std::string> check_catalog_revision(CatalogLock const& lock, std::string_view expected);

// The stored catalog, its validation and whether a clean-up is pending: `cleanup_known_pending`
// answers true without reading "pending.json". Needs the lock.
std::expected<CatalogState, std::string> inspect_secret_catalog(CatalogLock const& lock, bool cleanup_known_pending);

// Replaces every alias at once. A save never removes, adds or re-points a native alias nor changes
// its fields: the native operations own those, with the keyring values.
std::expected<CatalogState, std::string> catalog_save_blocking(
    std::filesystem::path const& vault_folder, std::string_view revision, std::span<SecretAlias const> aliases);

// The catalog; when the file does not exist it is created first holding `initial`, unvalidated
// (validation_error shows what is wrong; the activation refuses it). An existing catalog is never
// changed by a load.
std::expected<CatalogState, std::string> catalog_load_blocking(
    std::filesystem::path const& vault_folder, std::span<SecretAlias const> initial);

// {"revision":…,"aliases":[…],"validation_error":…|null,"cleanup_pending":true|false}, compact.
std::string serialize_catalog_state(CatalogState const& state);

}
