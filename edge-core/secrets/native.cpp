/*
 * Carries out changes to the native vault under a lock, with a record on disk that lets a later
 * run settle an interrupted one. The writer from lock_native_vault_writer brings together the
 * lock, the record's path and the keychain. cleanup_native_vault reads the record through that
 * path, deletes unused entries through that keychain and clears the record last. It looks at no
 * ids but those in the record, so an entry must be recorded before it is created or given up.
 */
#include "edge-core/secrets/native.h"

#include "common/files/atomic_write.h"
#include "common/files/private_folder.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace zarn::edge::secrets {

namespace {

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// An open descriptor, closed when it goes.
struct OpenFile {
    int descriptor = -1;
    ~OpenFile()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
};

std::expected<std::optional<std::string>, std::string> read_pending_id(common::json::Value const& value)
{
    // JSON null is a success without an id, a string is a success with one, and any other kind is
    // an error. The form of the id is checked later, by read_native_pending.
    if (value.is_null())
        return std::optional<std::string> {};
    if (!value.is_string())
        return failure(native_pending_invalid_text);
    return std::optional<std::string>(value.get<std::string>());
}

}

std::expected<void, std::string> NativeKeychain::set(std::string_view id, std::string_view encoded)
{
    if (!store_->set_password(service_, native_user_name(id), encoded))
        return failure(native_unavailable_text);
    return {};
}

std::expected<void, std::string> NativeKeychain::delete_confirmed(std::string_view id)
{
    std::string const user = native_user_name(id);
    if (!store_->delete_credential(service_, user))
        return failure(native_unavailable_text);
    auto const remaining = store_->get_password(service_, user);
    // An outer failure leaves the entry's state unknown and an inner value shows it is still
    // there, so both refuse the confirmation.
    if (!remaining || *remaining)
        return failure(native_delete_unconfirmed_text);
    return {};
}

std::expected<NativeVaultWriter, std::string> lock_native_vault_writer(std::filesystem::path const& vault_folder,
    std::shared_ptr<platform::credentials::CredentialStore> store, std::string_view keychain_service,
    NativeVaultLimits const& limits)
{
    std::filesystem::path const folder = vault_folder / native_metadata_folder_name;
    // Comes first because the lock file lives in this folder, and because the service name below
    // can only be derived from a vault folder that exists.
    if (!common::files::ensure_private_folder(folder))
        return failure(native_metadata_folder_unavailable_text);

    common::files::FileLockOptions options;
    options.wait_limit = limits.writer_lock_wait_limit;
    options.poll_interval = limits.writer_lock_poll_interval;
    auto outcome = common::files::acquire_file_lock(folder / native_writer_lock_name, options);
    auto* locked = std::get_if<common::files::FileLockOutcome::Locked>(&outcome.result);
    if (!locked) {
        auto const* not_locked = std::get_if<common::files::FileLockOutcome::NotLocked>(&outcome.result);
        // NotLocked without an error means that the lock stayed taken for the whole wait, which is
        // worth a retry; otherwise the lock itself could not be used.
        bool const is_busy = not_locked && !not_locked->error;
        return failure(is_busy ? native_writer_busy_text : native_lock_unavailable_text);
    }

    auto service = native_vault_service_name(keychain_service, vault_folder);
    if (!service)
        return std::unexpected(std::move(service).error()); // the lock goes with `outcome`
    // Moving the file out of `outcome` hands the lock to the writer, so it stays held after this
    // function returns.
    return NativeVaultWriter(
        std::move(locked->file), folder / native_pending_name, NativeKeychain(std::move(store), std::move(*service)));
}

std::expected<void, std::string> write_native_pending(
    std::filesystem::path const& path, std::optional<NativePending> const& pending)
{
    std::string text = "null";
    if (pending) {
        // Gives the text null for no id, the quoted id for a valid one, and nullopt for one that
        // must not be written. No escaping is needed, since a valid id holds just digits and the
        // letters a to f.
        auto const field = [](std::optional<std::string> const& id) -> std::optional<std::string> {
            if (!id)
                return "null";
            if (!is_native_entry_id(*id))
                return std::nullopt;
            return "\"" + *id + "\"";
        };
        auto const created = field(pending->created);
        auto const obsolete = field(pending->obsolete);
        // Both ids are checked before the file is touched, so a refusal leaves the previous record
        // in place.
        if (!created || !obsolete)
            return failure(native_pending_unencodable_text);
        text = "{\"created\":" + *created + ",\"obsolete\":" + *obsolete + "}";
    }
    if (!common::files::write_file_atomically(path, text))
        return failure(native_pending_unsaved_text);
    return {};
}

std::expected<std::optional<NativePending>, std::string> read_native_pending(
    std::filesystem::path const& path, NativeVaultLimits const& limits)
{
    OpenFile file { ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (file.descriptor < 0) {
        // Only a missing file means a settled vault. Treating another error, such as denied
        // access, the same way would make the clean-up report success with entries left over.
        if (errno == ENOENT)
            return std::optional<NativePending> {};
        return failure(native_pending_unavailable_text);
    }
    // One byte past the limit tells a file over it from one exactly at it.
    std::string text(limits.pending_max_bytes + 1, '\0');
    std::size_t filled = 0;
    // A read may return less than asked for, so the loop runs until the file ends or the buffer is
    // full. With a limit of 100, a 100-byte file ends the loop at 100 and passes, while a 500-byte
    // file stops it at 101 and is refused.
    while (filled < text.size()) {
        ssize_t const got = ::read(file.descriptor, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failure(native_pending_unreadable_text);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limits.pending_max_bytes)
        return failure(native_pending_too_large_text);
    // Cuts off the unused zero bytes, which would otherwise reach the parser as text after the
    // JSON.
    text.resize(filled);

    common::json::ParseOptions options;
    // With a repeated key, one of two ids would be lost and its entry never cleaned up.
    options.duplicates = common::json::DuplicateMembers::Reject;
    auto const value = common::json::parse(text, options);
    if (!value)
        return failure(native_pending_invalid_text);
    if (value->is_null())
        return std::optional<NativePending> {};
    if (!value->is_object())
        return failure(native_pending_invalid_text);
    NativePending pending;
    // Members may come in either order or be absent. An empty object gives a record with no ids,
    // which differs from no record: the clean-up then deletes nothing but still writes null.
    for (auto const& [key, member] : value->items()) {
        auto id = read_pending_id(member);
        if (!id)
            return std::unexpected(std::move(id).error());
        if (key == "created")
            pending.created = std::move(*id);
        else if (key == "obsolete")
            pending.obsolete = std::move(*id);
        else
            return failure(native_pending_invalid_text);
    }
    for (auto const& id : { pending.created, pending.obsolete }) {
        if (id && !is_native_entry_id(*id))
            return failure(native_pending_ids_invalid_text);
    }
    return std::optional<NativePending>(std::move(pending));
}

std::expected<void, std::string> cleanup_native_vault(
    NativeVaultWriter& writer, std::span<std::string const> native_locators, NativeVaultLimits const& limits)
{
    auto pending = read_native_pending(writer.pending_path(), limits);
    if (!pending)
        return std::unexpected(std::move(pending).error());
    if (!*pending)
        return {};
    // Suppose a change replaces A with B, so that "created" is B and "obsolete" is A. If the
    // catalog was saved with B, A is deleted; if it still names A, B is deleted. After a failure
    // the next run goes through both again, and an entry already gone counts as deleted.
    for (auto const& id : { (*pending)->created, (*pending)->obsolete }) {
        if (!id)
            continue;
        std::string const locator = std::string(native_locator_prefix) + *id;
        if (std::ranges::find(native_locators, locator) != native_locators.end())
            continue; // the saved catalog still uses it
        if (!writer.keychain().delete_confirmed(*id))
            return failure(native_cleanup_pending_text);
    }
    // Has to come last: cleared earlier, a crash before the deletes would lose the ids of the
    // entries still to remove.
    return write_native_pending(writer.pending_path(), std::nullopt);
}

}
