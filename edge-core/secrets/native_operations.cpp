/*
 * Replaces, removes and recovers natively stored secrets by running each change through one shared
 * prologue and one shared ending. begin_native_change returns a NativeChange that holds both locks
 * and the alias list; the store and remove operations edit that list in memory, write the pending
 * record, then hand the list to save_catalog_after_native_change. finish_native_change drops the
 * writer and reports the resulting state. Checks on the caller's input come before the pending
 * record, so a refused request leaves no record of its own. Recovery is the prologue and the
 * ending with nothing between them.
 */
#include "edge-core/secrets/native_operations.h"

#include "common/crypto/random.h"
#include "common/text/utf8.h"
#include "edge-core/secrets/catalog_validation.h"
#include "edge-core/secrets/native.h"
#include "edge-core/secrets/secret_alias_json.h"
#include "edge-core/secrets/secret_reference.h"

#include <vector>

namespace zarn::edge::secrets {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// What the prologue holds for the rest of an operation. Members are destroyed in reverse order:
// the writer lock goes before the catalog lock.
struct NativeChange {
    CatalogLock catalog_lock;
    // Optional so that finish_native_change can destroy the writer early; it is filled from the
    // prologue until then, which is why the operations dereference it unchecked.
    std::optional<NativeVaultWriter> writer;
    std::vector<SecretAlias> aliases;
};

// The locators the clean-up must treat as in use. Aliases of other providers are left out, as
// their locators name no keyring entry.
std::vector<std::string> native_locators(std::span<SecretAlias const> aliases)
{
    std::vector<std::string> locators;
    for (auto const& alias : aliases)
        if (alias.provider == SecretProvider::Native)
            locators.push_back(alias.locator);
    return locators;
}

// An empty stop_after means the operation runs on.
bool stopped(NativeChangeServices const& services, NativeChangeStep step)
{
    return services.stop_after && services.stop_after(step);
}

// Catalog lock, revision, native writer, then the catalog's aliases with any interrupted change
// finished.
std::expected<NativeChange, std::string> begin_native_change(
    NativeChangeServices const& services, fs::path const& vault_folder, std::string_view revision)
{
    auto lock = lock_secret_catalog(vault_folder);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    // Compared under the catalog lock, so that another holder of that lock cannot change the
    // catalog between this check and the save.
    if (auto current = check_catalog_revision(*lock, revision); !current)
        return std::unexpected(std::move(current.error()));
    auto writer = lock_native_vault_writer(vault_folder, services.store, services.keychain_service, services.limits);
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    auto aliases = read_catalog_aliases(vault_folder);
    if (!aliases)
        return failure(native_catalog_not_loaded_text);
    // Must precede the clean-up, which decides what to keep from this list's locators.
    if (auto valid = validate_secret_aliases(*aliases); !valid)
        return std::unexpected(std::move(valid.error()));
    auto const locators = native_locators(*aliases);
    if (auto cleaned = cleanup_native_vault(*writer, locators, services.limits); !cleaned)
        return std::unexpected(std::move(cleaned.error()));
    return NativeChange {
        .catalog_lock = std::move(*lock), .writer = std::move(*writer), .aliases = std::move(*aliases)
    };
}

// Saves the list, then deletes what it no longer names. Whether a clean-up is still pending.
std::expected<bool, std::string> save_catalog_after_native_change(NativeChangeServices const& services,
    NativeVaultWriter& writer, fs::path const& vault_folder, std::span<SecretAlias const> aliases,
    NativeChangeStep written_step)
{
    // A failed save returns without a clean-up, so the pending record written earlier stays for
    // the next operation's prologue.
    if (!write_secret_catalog(vault_folder, aliases))
        return failure(native_catalog_not_saved_text);
    if (stopped(services, written_step))
        return failure(native_change_stopped_text);
    auto const locators = native_locators(aliases);
    // A failed clean-up is not an error here: the catalog is already saved, so the change stands
    // and the caller only reports true as "still pending".
    return !cleanup_native_vault(writer, locators, services.limits).has_value();
}

std::expected<CatalogState, std::string> finish_native_change(NativeChange& change, bool cleanup_pending)
{
    // The inspection runs under the catalog lock alone. References to the writer dangle from here
    // on.
    change.writer.reset();
    return inspect_secret_catalog(change.catalog_lock, cleanup_pending);
}

// Counts value bytes only, not names or JSON overhead. With the defaults, four values of 65536
// bytes total 262144 and pass; a fifth value of one byte fails.
bool values_within_limits(NativeValues const& values, NativeValueLimits const& limits)
{
    if (values.empty() || values.size() > limits.max_fields)
        return false;
    std::size_t total = 0;
    for (auto const& [name, value] : values) {
        auto const size = value.view().size();
        if (!is_valid_secret_field_name(name) || size == 0 || size > limits.max_value_bytes)
            return false;
        total += size;
    }
    return total <= limits.max_total_bytes;
}

}

std::expected<CatalogState, std::string> native_store_blocking(NativeChangeServices const& services,
    fs::path const& vault_folder, std::string_view revision, std::string_view alias_name,
    std::optional<std::string> const& label, NativeValues const& values)
{
    auto change = begin_native_change(services, vault_folder, revision);
    if (!change)
        return std::unexpected(std::move(change.error()));
    auto& aliases = change->aliases;

    // The iterator stays valid up to the replacement below, because the list grows only on the
    // branch where nothing was found.
    auto const found = std::ranges::find(aliases, alias_name, &SecretAlias::alias);
    SecretAlias record;
    if (found != aliases.end()) {
        record = *found;
    } else {
        record.alias = std::string(alias_name);
        record.provider = SecretProvider::Native;
        for (auto const& [name, value] : values)
            record.fields.push_back(name);
    }
    // Equal counts plus every record field present means the same set of names, provided the
    // record lists none twice. A new alias passes, as its fields were just copied from the values.
    if (values.size() != record.fields.size()
        || !std::ranges::all_of(record.fields, [&](std::string const& field) { return values.contains(field); }))
        return failure(native_fields_mismatch_text);
    if (!values_within_limits(values, services.value_limits))
        return failure(native_values_limits_text);
    // Taken before the locator is overwritten, since it names the entry that becomes obsolete. It
    // is nullopt for a non-native alias or an empty locator.
    auto previous = native_entry_id(secret_provider_name(record.provider), record.locator);
    if (!previous)
        return std::unexpected(std::move(previous.error()));
    // Every store uses a fresh id instead of overwriting, so the entry the saved catalog names
    // stays readable until the new catalog is written.
    auto const id = common::crypto::random_hex_id(16);
    if (!id)
        return failure(native_write_failed_text);

    record.locator = std::string(native_locator_prefix) + *id;
    record.provider = SecretProvider::Native;
    record.account.reset();
    // No label keeps the current one; an empty label clears it.
    if (label)
        record.label = *label;
    if (found != aliases.end())
        *found = std::move(record);
    else
        aliases.push_back(std::move(record));
    if (auto valid = validate_secret_aliases(aliases); !valid)
        return std::unexpected(std::move(valid.error()));

    // encode_native_values expects UTF-8 and does not report bad input, so it is checked first.
    for (auto const& [name, value] : values)
        if (!common::text::is_valid_utf8(value.view()))
            return failure(native_not_encoded_text);
    auto const encoded = encode_native_values(values);
    // Escaping can enlarge values that passed the raw limits: two values of 50000 bytes of 0x01
    // need six bytes per character, 600000 in all, over the default 524288.
    if (encoded.view().size() > services.value_limits.max_encoded_bytes)
        return failure(native_encoding_too_large_text);

    auto& writer = *change->writer;
    // Has to be on disk before the keyring write; otherwise a crash just after that write would
    // leave an entry that neither the catalog nor a pending record names.
    if (auto pending
        = write_native_pending(writer.pending_path(), NativePending { .created = *id, .obsolete = *previous });
        !pending)
        return std::unexpected(std::move(pending.error()));
    if (stopped(services, NativeChangeStep::StorePendingWritten))
        return failure(native_change_stopped_text);
    if (!writer.keychain().set(*id, encoded.view()))
        return failure(native_write_failed_text);
    if (stopped(services, NativeChangeStep::StoreEntryWritten))
        return failure(native_change_stopped_text);
    auto cleanup_pending = save_catalog_after_native_change(
        services, writer, vault_folder, aliases, NativeChangeStep::StoreCatalogWritten);
    if (!cleanup_pending)
        return std::unexpected(std::move(cleanup_pending.error()));
    return finish_native_change(*change, *cleanup_pending);
}

std::expected<CatalogState, std::string> native_remove_blocking(NativeChangeServices const& services,
    fs::path const& vault_folder, std::string_view revision, std::string_view alias_name)
{
    auto change = begin_native_change(services, vault_folder, revision);
    if (!change)
        return std::unexpected(std::move(change.error()));
    auto& aliases = change->aliases;
    auto const found = std::ranges::find(aliases, alias_name, &SecretAlias::alias);
    if (found == aliases.end())
        return failure(alias_not_configured_text);
    // Read before the erase below, which invalidates the iterator.
    auto previous = native_entry_id(secret_provider_name(found->provider), found->locator);
    if (!previous)
        return std::unexpected(std::move(previous.error()));
    aliases.erase(found);

    auto& writer = *change->writer;
    // Written even when there is no previous entry, as for a 1Password alias; both ids are then
    // nullopt.
    if (auto pending
        = write_native_pending(writer.pending_path(), NativePending { .created = std::nullopt, .obsolete = *previous });
        !pending)
        return std::unexpected(std::move(pending.error()));
    if (stopped(services, NativeChangeStep::RemovePendingWritten))
        return failure(native_change_stopped_text);
    auto cleanup_pending = save_catalog_after_native_change(
        services, writer, vault_folder, aliases, NativeChangeStep::RemoveCatalogWritten);
    if (!cleanup_pending)
        return std::unexpected(std::move(cleanup_pending.error()));
    return finish_native_change(*change, *cleanup_pending);
}

std::expected<CatalogState, std::string> native_recover_blocking(
    NativeChangeServices const& services, fs::path const& vault_folder, std::string_view revision)
{
    auto change = begin_native_change(services, vault_folder, revision);
    if (!change)
        return std::unexpected(std::move(change.error()));
    // False is certain here: the prologue fails if its clean-up does.
    return finish_native_change(*change, false);
}

std::expected<CatalogState, std::string> catalog_pending_check_blocking(fs::path const& vault_folder)
{
    auto lock = lock_secret_catalog(vault_folder);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    // An interrupted change is left as it is, since no clean-up runs on this path.
    return inspect_secret_catalog(*lock, false);
}

}
