/*
 * Loads, saves and reports the secret catalog on disk, with each operation holding the catalog
 * lock from its first read to its final inspection. The functions that take a CatalogLock use it
 * as proof that the caller holds the lock and as the source of the folder path. A save passes
 * through revision check, validation and native comparison before it writes, so a refusal at one
 * of these steps leaves the file as it was. Both operations end in inspect_secret_catalog, which
 * reads the file again, so the answer shows what is stored and not what was submitted.
 */
#include "edge-core/secrets/catalog_operations.h"

#include "common/json/json_writer.h"
#include "edge-core/secrets/catalog_validation.h"
#include "edge-core/secrets/native.h"
#include "edge-core/secrets/secret_alias_json.h"

#include <system_error>
#include <variant>

namespace zarn::edge::secrets {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// Returns a pointer into the caller's span, or null when no name matches; it is valid only while
// that storage is alive and unchanged.
SecretAlias const* find_alias(std::span<SecretAlias const> aliases, std::string_view name)
{
    for (auto const& alias : aliases)
        if (alias.alias == name)
            return &alias;
    return nullptr;
}

// The native aliases of the stored catalog stay as they are: same name, provider, locator and
// fields; the native operations own those, with the keyring values.
std::expected<void, std::string> check_native_aliases_kept(
    std::span<SecretAlias const> stored, std::span<SecretAlias const> submitted)
{
    // Walks from stored to submitted, which finds removals and edits. Fields are compared in
    // order, so turning "user, password" into "password, user" counts as a change. Usages are not
    // compared, so a save may still edit the grants of a native alias.
    for (auto const& old : stored) {
        if (old.provider != SecretProvider::Native)
            continue;
        auto const* replacement = find_alias(submitted, old.alias);
        if (!replacement)
            return failure(catalog_native_dropped_text);
        if (replacement->provider != SecretProvider::Native || replacement->locator != old.locator
            || replacement->fields != old.fields)
            return failure(catalog_native_changed_text);
    }
    // The opposite direction is needed as well: a new native name, or a stored 1Password alias
    // resubmitted as native under its old name, is skipped by the first loop and found only here.
    for (auto const& added : submitted) {
        if (added.provider != SecretProvider::Native)
            continue;
        auto const* old = find_alias(stored, added.alias);
        if (!old || old->provider != SecretProvider::Native)
            return failure(catalog_native_added_text);
    }
    return {};
}

}

std::expected<CatalogLock, std::string> lock_secret_catalog(fs::path const& vault_folder)
{
    std::error_code error;
    // An existing folder is not an error for this call, so repeated operations pass through it.
    fs::create_directories(vault_folder, error);
    if (error)
        return failure(catalog_folder_unavailable_text);
    common::files::FileLockOptions options;
    options.wait_limit = std::chrono::milliseconds(0);
    auto outcome = acquire_file_lock(vault_folder / catalog_lock_file_name, options);
    if (auto* locked = std::get_if<common::files::FileLockOutcome::Locked>(&outcome.result))
        return CatalogLock(vault_folder, std::move(locked->file));
    if (std::holds_alternative<common::files::FileLockOutcome::OpenFailed>(outcome.result))
        return failure(catalog_lock_unavailable_text);
    return failure(catalog_busy_text);
}

// Reads the file afresh for the comparison. The result holds only while the caller keeps the lock,
// so a writer must not release it between this check and its write.
std::expected<void, std::string> check_catalog_revision(CatalogLock const& lock, std::string_view expected)
{
    auto document = read_secret_catalog(lock.vault_folder());
    if (!document)
        return std::unexpected(std::move(document.error()));
    if (document->revision != expected)
        return failure(catalog_revision_changed_text);
    return {};
}

std::expected<CatalogState, std::string> inspect_secret_catalog(CatalogLock const& lock, bool cleanup_known_pending)
{
    auto document = read_secret_catalog(lock.vault_folder());
    if (!document)
        return std::unexpected(std::move(document.error()));
    CatalogState state { .revision = std::move(document->revision), .aliases = std::move(document->aliases) };
    // A caller that already knows of a pending clean-up skips the record, so a record that cannot
    // be read does not turn its answer into a failure.
    if (cleanup_known_pending) {
        state.cleanup_pending = true;
    } else {
        auto pending = read_native_pending(lock.vault_folder() / native_metadata_folder_name / native_pending_name);
        if (!pending)
            return std::unexpected(std::move(pending.error()));
        state.cleanup_pending = pending->has_value();
    }
    // Broken rules are reported inside a successful state, so an invalid catalog can still be
    // shown and corrected; only a failed read is an error.
    if (auto valid = validate_secret_aliases(state.aliases); !valid)
        state.validation_error = std::move(valid.error());
    return state;
}

std::expected<CatalogState, std::string> catalog_save_blocking(
    fs::path const& vault_folder, std::string_view revision, std::span<SecretAlias const> aliases)
{
    auto lock = lock_secret_catalog(vault_folder);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    // Two windows may load the same revision. Once the save of one has altered it, the other still
    // sends the old value and is refused here instead of overwriting the newer list.
    if (auto current = check_catalog_revision(*lock, revision); !current)
        return std::unexpected(std::move(current.error()));
    if (auto valid = validate_secret_aliases(aliases); !valid)
        return std::unexpected(std::move(valid.error()));
    auto stored = read_catalog_aliases(vault_folder);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    if (auto kept = check_native_aliases_kept(*stored, aliases); !kept)
        return std::unexpected(std::move(kept.error()));
    if (auto written = write_secret_catalog(vault_folder, aliases); !written)
        return std::unexpected(std::move(written.error()));
    // The answer carries the revision after the write, which the caller has to send with its next
    // save.
    return inspect_secret_catalog(*lock, false);
}

std::expected<CatalogState, std::string> catalog_load_blocking(
    fs::path const& vault_folder, std::span<SecretAlias const> initial)
{
    auto lock = lock_secret_catalog(vault_folder);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    std::error_code error;
    // The link itself is examined, not its target, so a symbolic link pointing nowhere counts as
    // an existing catalog and is not replaced by the initial list.
    auto const status = fs::symlink_status(secret_catalog_path(vault_folder), error);
    // This test has to come before the one on the error code, which may also be set when the file
    // is simply absent; in the other order a first load could fail instead of creating the
    // catalog.
    if (status.type() == fs::file_type::not_found) {
        if (auto written = write_secret_catalog(vault_folder, initial); !written)
            return std::unexpected(std::move(written.error()));
    } else if (error) {
        return failure(catalog_not_inspected_text);
    } else if (auto document = read_secret_catalog(vault_folder); !document) {
        return std::unexpected(std::move(document.error()));
    }
    return inspect_secret_catalog(*lock, false);
}

std::string serialize_catalog_state(CatalogState const& state)
{
    std::string text = "{\"revision\":";
    common::json::append_string(text, state.revision);
    // The aliases were read from the file or checked by its writer, so they write back losslessly.
    (void)serialize_secret_aliases(text, state.aliases);
    text += ",\"validation_error\":";
    if (state.validation_error)
        common::json::append_string(text, *state.validation_error);
    else
        text += "null";
    text += ",\"cleanup_pending\":";
    text += state.cleanup_pending ? "true" : "false";
    text += '}';
    return text;
}

}
