// Changing the native vault safely: the writer lock, the recovery record and the clean-up that
// finishes or undoes a change a crash interrupted.
//
// The vault folder's subfolder "native-secrets" (0700) holds "writer.lock" (one writer at a time per
// vault folder, across processes) and "pending.json", the recovery record: null (or no file) while
// the vault is settled, else {"created":id|null,"obsolete":id|null}: the entry a change is writing
// and the entry it replaces or removes. A change writes the record before it touches the keyring;
// the clean-up then keeps exactly the entries that native aliases of the saved catalog use and
// deletes the others, whichever step the change stopped at, and only then writes null. The catalog
// is thus the only source of truth. A record that does not read (too large, malformed) is an error
// that stops every change until it is repaired; it is never reset silently.
//
// Error texts: the native_*_text constants below, and those of native_backend.h for the service
// name. Store error texts never pass through.
//
// Threads: everything here blocks (file locks, files, the keyring): run it on the blocking pool. A
// NativeVaultWriter is used by one thread at a time.
#pragma once

#include "common/files/file_lock.h"
#include "edge-core/secrets/native_backend.h"
#include "platform/credentials/credential_store.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view native_metadata_folder_unavailable_text
    = "native vault metadata directory is unavailable";
inline constexpr std::string_view native_writer_busy_text
    = "native vault is busy; retry after the other local operation";
inline constexpr std::string_view native_lock_unavailable_text = "native vault lock is unavailable";
inline constexpr std::string_view native_delete_unconfirmed_text = "native vault deletion could not be confirmed";
inline constexpr std::string_view native_pending_unencodable_text
    = "native vault recovery metadata could not be encoded";
inline constexpr std::string_view native_pending_unsaved_text = "native vault recovery metadata could not be saved";
inline constexpr std::string_view native_pending_unavailable_text = "native vault recovery metadata is unavailable";
inline constexpr std::string_view native_pending_unreadable_text = "native vault recovery metadata could not be read";
inline constexpr std::string_view native_pending_too_large_text = "native vault recovery metadata exceeds its limit";
inline constexpr std::string_view native_pending_invalid_text = "native vault recovery metadata is invalid";
inline constexpr std::string_view native_pending_ids_invalid_text = "native vault recovery identifiers are invalid";
inline constexpr std::string_view native_cleanup_pending_text
    = "native vault cleanup pending; unlock the OS keychain and retry recovery";

inline constexpr std::string_view native_metadata_folder_name = "native-secrets";
inline constexpr std::string_view native_writer_lock_name = "writer.lock";
inline constexpr std::string_view native_pending_name = "pending.json";

// The recovery record: the entry a change is writing and the entry it replaces or removes.
struct NativePending {
    std::optional<std::string> created;
    std::optional<std::string> obsolete;

    friend bool operator==(NativePending const&, NativePending const&) = default;
};

// The keyring operations of a writer, under its vault's service name.
class NativeKeychain {
public:
    NativeKeychain(std::shared_ptr<platform::credentials::CredentialStore> store, std::string service)
        : store_(std::move(store))
        , service_(std::move(service))
    {
    }

    std::string const& service() const { return service_; }

    // Stores the encoded value under the entry's user name; native_unavailable_text on a store error.
    std::expected<void, std::string> set(std::string_view id, std::string_view encoded);
    // Deletes the entry and reads it back: only "no such entry" confirms the delete (a missing
    // entry counts as deleted). native_unavailable_text when the delete fails,
    // native_delete_unconfirmed_text when the entry is still there or the read-back fails.
    std::expected<void, std::string> delete_confirmed(std::string_view id);

private:
    std::shared_ptr<platform::credentials::CredentialStore> store_;
    std::string service_;
};

// What a writer holds while it changes the vault. Destroying it releases "writer.lock".
class NativeVaultWriter {
public:
    std::filesystem::path const& pending_path() const { return pending_path_; }
    NativeKeychain& keychain() { return keychain_; }

private:
    friend std::expected<NativeVaultWriter, std::string> lock_native_vault_writer(std::filesystem::path const&,
        std::shared_ptr<platform::credentials::CredentialStore>, std::string_view, NativeVaultLimits const&);
    NativeVaultWriter(common::files::LockFile lock, std::filesystem::path pending_path, NativeKeychain keychain)
        : lock_(std::move(lock))
        , pending_path_(std::move(pending_path))
        , keychain_(std::move(keychain))
    {
    }

    common::files::LockFile lock_;
    std::filesystem::path pending_path_;
    NativeKeychain keychain_;
};

// Creates "native-secrets" (0700, with missing parents), takes "writer.lock" (retried every
// writer_lock_poll_interval for writer_lock_wait_limit) and binds the keyring to the vault's
// service name. Errors: native_metadata_folder_unavailable_text, native_writer_busy_text,
// native_lock_unavailable_text, native_host_folder_unavailable_text (the lock is then released).
std::expected<NativeVaultWriter, std::string> lock_native_vault_writer(std::filesystem::path const& vault_folder,
    std::shared_ptr<platform::credentials::CredentialStore> store, std::string_view keychain_service,
    NativeVaultLimits const& limits = {});

// Replaces "pending.json" atomically (0600) with the record, compact and "created" first, or with
// null for none. An id that is not 32 lower-case hex digits would not read back:
// native_pending_unencodable_text. A failed write: native_pending_unsaved_text.
std::expected<void, std::string> write_native_pending(
    std::filesystem::path const& path, std::optional<NativePending> const& pending);

// The record, or none when the file is missing or holds null. Errors:
// native_pending_unavailable_text, native_pending_unreadable_text, native_pending_too_large_text,
// native_pending_invalid_text, native_pending_ids_invalid_text.
std::expected<std::optional<NativePending>, std::string> read_native_pending(
    std::filesystem::path const& path, NativeVaultLimits const& limits = {});

// Finishes or undoes what "pending.json" records: for "created", then "obsolete", an entry that
// none of `native_locators` (the locators of the catalog's native aliases) names is deleted with
// confirmation. A failed delete stops with native_cleanup_pending_text and leaves the record as it
// is; when both are done the record becomes null. Nothing pending: nothing is written.
std::expected<void, std::string> cleanup_native_vault(
    NativeVaultWriter& writer, std::span<std::string const> native_locators, NativeVaultLimits const& limits = {});

}
