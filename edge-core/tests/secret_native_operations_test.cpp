/*
 * Checks storing, removing and recovering secrets whose values live in a credential store while a
 * catalog in the vault folder lists their aliases. A store writes a pending record, then a new
 * entry, then the catalog, and then deletes the replaced entry; a removal writes the record and
 * the catalog before its delete. The record lets a later recovery finish or undo a change that was
 * cut short. Tests run on a temporary folder and a fake store, and look at the returned state, the
 * files and the entries. Changes must name the current catalog revision.
 */
#include "edge-core/secrets/native_operations.h"

#include "edge-core/secrets/native.h"
#include "platform/credentials/credential_store_fake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_folder.h"

namespace zarn::edge::secrets::test {
namespace {

namespace fs = std::filesystem;
using platform::credentials::CredentialStoreFake;
using platform::credentials::SecretText;

constexpr std::string_view keychain_service = "dev.zarn.edge.test";

// Tests write values as plain strings; the operations take them as SecretText, keyed by the same
// field names.
NativeValues values_of(std::map<std::string, std::string> const& plain)
{
    NativeValues values;
    for (auto const& [name, value] : plain)
        values.emplace(name, SecretText(value));
    return values;
}

// An alias of another provider, with fields in an order that is not byte order. Apart from the
// name the content is fixed, so a second call with the same name gives an equal alias to compare
// with.
SecretAlias op_alias(std::string name)
{
    SecretAlias alias;
    alias.alias = std::move(name);
    alias.provider = SecretProvider::OnePassword;
    alias.locator = "op://Private/item";
    alias.fields = { "user", "password" };
    alias.account = "me@example.com";
    alias.url = "https://mail.example.com";
    return alias;
}

// Expects a native locator: the prefix is cut off by length and not compared. What is left is the
// id from which the entry's user name is made.
std::string id_of(SecretAlias const& alias)
{
    return alias.locator.substr(native_locator_prefix.size());
}

class SecretNativeOperations : public ::testing::Test {
protected:
    SecretNativeOperations()
    {
        // A second pointer to the same fake. A test that replaces store_ has to set this one
        // again, or the operations go on using the old store.
        services_.store = store_;
        services_.keychain_service = std::string(keychain_service);
        // With no wait, a writer lock held elsewhere gives the busy error at once.
        services_.limits.writer_lock_wait_limit = std::chrono::milliseconds(0);
    }

    fs::path vault() const { return folder_ / "vault"; }

    // A failed load is recorded and an empty state returned. Tests that start over inside one test
    // delete the vault folder before they call this.
    CatalogState seed(std::vector<SecretAlias> const& aliases)
    {
        auto state = catalog_load_blocking(vault(), aliases);
        EXPECT_TRUE(state) << state.error();
        return state ? *state : CatalogState {};
    }

    // Derived from both the base name and the vault path, the same pair that the operations are
    // given, so entry() looks where they write.
    std::string service() const { return *native_vault_service_name(keychain_service, vault()); }
    std::optional<std::string> entry(std::string const& id) const
    {
        return store_->stored(service(), native_user_name(id));
    }
    // An unreadable record fails the test; a record that is simply not there gives an empty result
    // without a failure.
    std::optional<NativePending> pending() const
    {
        auto record = read_native_pending(vault() / native_metadata_folder_name / native_pending_name);
        EXPECT_TRUE(record);
        return record ? *record : std::nullopt;
    }
    // Read from disk on each call, so a change made between two operations is picked up.
    std::string revision() const { return read_secret_catalog(vault())->revision; }
    std::vector<SecretAlias> aliases() const { return *read_catalog_aliases(vault()); }

    // Passes the current revision, so a stale one must be tested by calling the operation
    // directly. No label keeps the alias's label, an empty label replaces it.
    std::expected<CatalogState, std::string> store(
        std::string_view alias, std::map<std::string, std::string> const& plain, std::optional<std::string> label = {})
    {
        return native_store_blocking(services_, vault(), revision(), alias, label, values_of(plain));
    }

    zarn::test::TempFolder folder_ { "zarn-native-ops" };
    std::shared_ptr<CredentialStoreFake> store_ = std::make_shared<CredentialStoreFake>();
    NativeChangeServices services_;
};

TEST_F(SecretNativeOperations, StoreReplaceAndRemoveKeepOneEntryPerAlias)
{
    // A second alias that the operations on "mail" must leave alone; the new one is added after
    // it.
    seed({ op_alias("api") });
    auto created = store("mail", { { "user", "u-1" }, { "password", "p-1" } }, "Mail");
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(created->aliases.size(), 2u);
    // Kept as a copy, because the old locator is still needed once the alias points to a new
    // entry.
    auto const first = created->aliases[1];
    EXPECT_EQ(first.provider, SecretProvider::Native);
    EXPECT_EQ(first.fields, (std::vector<std::string> { "password", "user" })) << "names in byte order";
    EXPECT_EQ(first.label, "Mail");
    EXPECT_TRUE(parse_native_locator(first.locator));
    // The stored text is one JSON object for all fields, with its names in byte order.
    EXPECT_EQ(entry(id_of(first)), R"({"password":"p-1","user":"u-1"})");
    EXPECT_FALSE(created->cleanup_pending);
    EXPECT_EQ(created->revision, revision());

    // Give the alias grants, then new values: a new entry, the old one deleted, the record kept.
    auto edited = created->aliases;
    // Moves "mail" to the front, so the check at index 0 below also shows that a replacement keeps
    // the alias's place.
    std::swap(edited[0], edited[1]);
    edited[0].usages.push_back(HttpGrant { .origin = "https://api.example.com",
        .methods = { "GET" },
        .paths = { "/" },
        .auth = BearerAuth { "password" } });
    edited[0].url = "https://mail.example.com";
    // This save gives the catalog a new revision; the store below reads it again and is not
    // refused as stale.
    ASSERT_TRUE(catalog_save_blocking(vault(), created->revision, edited));
    auto replaced = store("mail", { { "user", "u-2" }, { "password", "p-2" } });
    ASSERT_TRUE(replaced) << replaced.error();
    auto const second = replaced->aliases[0];
    // New values go into a new entry and never over the old one, so the old values last until the
    // catalog has changed.
    EXPECT_NE(second.locator, first.locator);
    EXPECT_EQ(second.usages, edited[0].usages);
    EXPECT_EQ(second.url, edited[0].url);
    EXPECT_EQ(second.label, "Mail") << "no label given: kept";
    EXPECT_FALSE(entry(id_of(first)));
    EXPECT_EQ(entry(id_of(second)), R"({"password":"p-2","user":"u-2"})");
    // Two writes and one left: the replaced entry was deleted.
    EXPECT_EQ(store_->entry_count(), 1u);

    auto emptied = store("mail", { { "user", "u-3" }, { "password", "p-3" } }, "");
    ASSERT_TRUE(emptied) << emptied.error();
    EXPECT_EQ(emptied->aliases[0].label, "") << "an empty label replaces";

    auto removed = native_remove_blocking(services_, vault(), revision(), "mail");
    ASSERT_TRUE(removed) << removed.error();
    // The other alias is equal to a newly built one, so none of its fields changed along the way.
    EXPECT_EQ(removed->aliases, std::vector<SecretAlias> { op_alias("api") });
    EXPECT_EQ(store_->entry_count(), 0u);
    // A finished change leaves no pending record behind.
    EXPECT_FALSE(pending());
}

TEST_F(SecretNativeOperations, A1PasswordAliasTurnsNativeAndLeavesWithoutDeletes)
{
    seed({ op_alias("api") });
    // "password" is missing: for an existing alias the names given must match its fields, not just
    // be among them.
    auto wrong = store("api", { { "user", "u" } });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), native_fields_mismatch_text);

    // Taken after the refused attempt, so the count below belongs to the successful store alone.
    auto const calls = store_->call_count();
    auto turned = store("api", { { "user", "u" }, { "password", "p" } });
    ASSERT_TRUE(turned) << turned.error();
    auto const& alias = turned->aliases[0];
    EXPECT_EQ(alias.provider, SecretProvider::Native);
    // The account belonged to the former provider and is dropped, while the URL and the field
    // order stay.
    EXPECT_FALSE(alias.account);
    EXPECT_EQ(alias.fields, (std::vector<std::string> { "user", "password" })) << "the alias's own order stays";
    EXPECT_EQ(alias.url, "https://mail.example.com");
    EXPECT_EQ(store_->call_count(), calls + 1) << "one write, nothing to delete";

    seed({});
    // Starts over with an alias that has not turned native.
    fs::remove_all(vault());
    seed({ op_alias("api") });
    auto const before = store_->call_count();
    auto removed = native_remove_blocking(services_, vault(), revision(), "api");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->aliases.empty());
    // The removal changes the catalog alone: this alias has no entry, so the credential store is
    // not called at all.
    EXPECT_EQ(store_->call_count(), before);
}

TEST_F(SecretNativeOperations, TheFieldCheckComesBeforeTheLimits)
{
    // The largest value allowed. Four of them make 262144 bytes, which is also the limit for the
    // total.
    std::string const max_value(65536, 'v');
    std::string const over_value(65537, 'v');
    struct Row {
        std::string what;
        std::map<std::string, std::string> values;
        std::string_view expected; // empty: stored
    };
    std::map<std::string, std::string> four_full;
    for (int i = 0; i < 4; ++i)
        four_full["f" + std::to_string(i)] = max_value;
    // Four full values and one more byte come to 262145. No single value is too long here, so the
    // total must be what refuses it.
    auto five_over = four_full;
    five_over["f4"] = "x";
    std::map<std::string, std::string> many;
    // Gives f100 to f164, 65 different names with one byte each, far below the size limits.
    for (int i = 0; i < 65; ++i)
        many["f" + std::to_string(100 + i)] = "x";
    std::vector<Row> const rows {
        { "an empty map", {}, native_values_limits_text },
        { "a value of 65536 bytes", { { "a", max_value } }, "" },
        { "a value of 65537 bytes", { { "a", over_value } }, native_values_limits_text },
        { "an empty value", { { "a", "" } }, native_values_limits_text },
        { "262144 bytes in total", four_full, "" },
        { "262145 bytes in total", five_over, native_values_limits_text },
        { "65 fields", many, native_values_limits_text },
        { "a field name with '#'", { { "a#b", "x" } }, native_values_limits_text },
        { "a value that is not UTF-8", { { "a", "\xff" } }, native_not_encoded_text },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh vault for each row, so "new" is a new alias every time and the field check for
        // existing aliases does not come into play.
        fs::remove_all(vault());
        seed({});
        auto stored = store("new", row.values);
        if (row.expected.empty()) {
            ASSERT_TRUE(stored) << stored.error();
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), row.expected);
            // A refused store leaves no half-made alias in the catalog.
            EXPECT_TRUE(aliases().empty());
        }
    }

    // An existing alias: a wrong set of names fails the field check even when it also breaks a limit.
    fs::remove_all(vault());
    seed({ op_alias("api") });
    // Breaks two rules at once, a name too many and a value one byte over; the error shows which
    // check runs first.
    auto extra = store("api", { { "user", over_value }, { "password", "p" }, { "other", "o" } });
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error(), native_fields_mismatch_text);
}

TEST_F(SecretNativeOperations, AnEncodingOfExactlyTheCapIsStored)
{
    // Four values of 65536 bytes (the total limit); a quote escapes to two bytes. The frame of four
    // fields named f0..f3 is 33 bytes, so 262111 quotes and 33 plain bytes encode to 524288.
    std::map<std::string, std::string> values;
    for (int i = 0; i < 3; ++i)
        values["f" + std::to_string(i)] = std::string(65536, '"');
    // 65503 and 33 make 65536, so the fourth value is exactly full as well.
    values["f3"] = std::string(65503, '"') + std::string(33, 'x');
    fs::remove_all(vault());
    seed({});
    auto exact = store("new", values);
    ASSERT_TRUE(exact) << exact.error();
    // Twice 262111 for the quotes, 33 plain bytes and 33 for the frame: 524222 + 33 + 33 = 524288.
    EXPECT_EQ(entry(id_of(exact->aliases[0]))->size(), 524288u);

    // One plain byte becomes a quote. The raw sizes stay at their limits but the encoding grows to
    // 524289, so the encoding cap alone can refuse it.
    values["f3"].back() = '"';
    fs::remove_all(vault());
    seed({});
    auto over = store("new", values);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), native_encoding_too_large_text);
}

TEST_F(SecretNativeOperations, AStaleRevisionFailsBeforeTheWriterLock)
{
    auto const state = seed({ op_alias("api") });
    // Holding the writer lock would make every operation busy; a stale revision must fail first.
    auto writer = lock_native_vault_writer(vault(), store_, keychain_service);
    ASSERT_TRUE(writer) << writer.error();
    auto const before = store_->call_count();
    // The store is also given an empty set of values, which would be refused by itself; the
    // revision error still comes first.
    for (auto const& result : { native_store_blocking(services_, vault(), "stale", "api", {}, values_of({})),
             native_remove_blocking(services_, vault(), "stale", "api"),
             native_recover_blocking(services_, vault(), "stale") }) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), catalog_revision_changed_text);
    }
    // With the right revision the same call gets as far as the lock and finds it held.
    auto busy = native_recover_blocking(services_, vault(), state.revision);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), native_writer_busy_text);
    // None of the four refused calls reached the credential store.
    EXPECT_EQ(store_->call_count(), before);

    // Whether the alias exists is looked up under the writer lock, so a held lock hides the
    // unknown name.
    auto missing = native_remove_blocking(services_, vault(), state.revision, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), native_writer_busy_text);
    // Putting an error in place of the lock destroys it, which releases the vault for the next
    // call.
    writer = std::unexpected(std::string());
    missing = native_remove_blocking(services_, vault(), state.revision, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), alias_not_configured_text);
    EXPECT_EQ(revision(), state.revision);
}

// An operation ended right after each step, as a kill there would, and the recovery that follows.
TEST_F(SecretNativeOperations, RecoveryMendsEveryCrashWindow)
{
    struct Row {
        NativeChangeStep step;
        bool removal;
        bool alias_changed; // the catalog shows the change
    };
    // The catalog write decides the outcome. A change stopped before it is undone by the recovery,
    // a change stopped after it is completed.
    std::vector<Row> const rows {
        { NativeChangeStep::StorePendingWritten, false, false },
        { NativeChangeStep::StoreEntryWritten, false, false },
        { NativeChangeStep::StoreCatalogWritten, false, true },
        { NativeChangeStep::RemovePendingWritten, true, false },
        { NativeChangeStep::RemoveCatalogWritten, true, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.step));
        fs::remove_all(vault());
        // A new fake for each row, so entries of the row before do not count; both pointers have
        // to be set.
        store_ = std::make_shared<CredentialStoreFake>();
        services_.store = store_;
        seed({});
        auto const original = store("mail", { { "password", "old" } });
        ASSERT_TRUE(original) << original.error();
        // The alias as it was before the change, to be found again unchanged when the change is
        // undone.
        auto const old_alias = original->aliases[0];

        // Captures the row by reference, so it must not outlive this pass of the loop.
        services_.stop_after = [&](NativeChangeStep step) { return step == row.step; };
        auto stopped = row.removal ? native_remove_blocking(services_, vault(), revision(), "mail")
                                   : store("mail", { { "password", "new" } });
        // Cleared before the recovery, which has to run through all its steps, and before the row
        // it refers to goes away.
        services_.stop_after = {};
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), native_change_stopped_text);
        // In each window the record is already on disk; it is what the recovery works from.
        ASSERT_TRUE(pending());

        auto recovered = native_recover_blocking(services_, vault(), revision());
        ASSERT_TRUE(recovered) << recovered.error();
        EXPECT_FALSE(recovered->cleanup_pending);
        EXPECT_FALSE(pending());
        if (!row.alias_changed) {
            EXPECT_EQ(recovered->aliases, std::vector<SecretAlias> { old_alias }) << "the change did not happen";
            // The old entry must still be readable. After StoreEntryWritten two entries exist, and
            // the count of 1 below shows that the new one was deleted.
            EXPECT_EQ(entry(id_of(old_alias)), R"({"password":"old"})");
            EXPECT_EQ(store_->entry_count(), 1u);
        } else if (row.removal) {
            EXPECT_TRUE(recovered->aliases.empty());
            // The alias was already gone from the catalog, and the recovery deletes the entry that
            // no alias points to any more.
            EXPECT_EQ(store_->entry_count(), 0u);
        } else {
            ASSERT_EQ(recovered->aliases.size(), 1u);
            EXPECT_NE(recovered->aliases[0].locator, old_alias.locator);
            EXPECT_EQ(entry(id_of(recovered->aliases[0])), R"({"password":"new"})");
            // The new entry is in use and the old one has been deleted, as at the end of an
            // undisturbed store.
            EXPECT_EQ(store_->entry_count(), 1u);
        }
    }
}

TEST_F(SecretNativeOperations, ARefusedDeleteLeavesTheCleanupPendingUntilTheKeyringWorks)
{
    seed({});
    auto const first = store("mail", { { "password", "one" } });
    ASSERT_TRUE(first) << first.error();
    // The write is call 0; the confirmed delete of the old entry is call 1.
    store_->fail_call(1, CredentialStoreFake::Fault::CollectionLocked);
    // Succeeds in spite of the failed delete: the new values are written and the catalog points to
    // them, so just the cleanup is left over.
    auto second = store("mail", { { "password", "two" } });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->cleanup_pending);
    auto const record = pending();
    ASSERT_TRUE(record);
    // The record keeps the id of the old entry, which the catalog no longer mentions.
    EXPECT_EQ(record->obsolete, id_of(first->aliases[0]));

    store_->fail_always(CredentialStoreFake::Fault::CollectionLocked);
    // A new change has to finish the old cleanup first. Going on with its own record would lose
    // the id of the entry still to be deleted.
    auto blocked = store("mail", { { "password", "three" } });
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), native_cleanup_pending_text);
    EXPECT_EQ(pending(), record) << "the record stays as it was";

    store_->fail_always(std::nullopt);
    auto recovered = native_recover_blocking(services_, vault(), revision());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_FALSE(recovered->cleanup_pending);
    EXPECT_EQ(store_->entry_count(), 1u);
    // The entry that remains is the second one; the third store never wrote anything.
    EXPECT_FALSE(entry(id_of(first->aliases[0])));
}

TEST_F(SecretNativeOperations, AFailedWriteIsUndoneByTheNextCleanup)
{
    seed({});
    // All calls fail from here on, so neither the write nor a cleanup after it can succeed.
    store_->fail_always(CredentialStoreFake::Fault::DbusError);
    auto failed = store("mail", { { "password", "p" } });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), native_write_failed_text);
    // The catalog is changed after the entry is written, so a failed write leaves no alias that
    // points to nothing.
    EXPECT_TRUE(aliases().empty());
    store_->fail_always(std::nullopt);
    auto recovered = native_recover_blocking(services_, vault(), revision());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_FALSE(recovered->cleanup_pending);
    // The recovery clears up after the failed store without needing an alias to lead it to the
    // entry.
    EXPECT_EQ(store_->entry_count(), 0u);
}

TEST_F(SecretNativeOperations, TheActivationInspectionTakesOnlyTheCatalogLock)
{
    auto const state = seed({ op_alias("api") });
    // Held to the end of the test: the check below succeeds all the same, so it does not wait for
    // a running change.
    auto writer = lock_native_vault_writer(vault(), store_, keychain_service);
    ASSERT_TRUE(writer);
    auto checked = catalog_pending_check_blocking(vault());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->revision, state.revision);
    // Now the catalog lock is held too, and the same check reports busy.
    auto held = lock_secret_catalog(vault());
    ASSERT_TRUE(held);
    auto busy = catalog_pending_check_blocking(vault());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), catalog_busy_text);
}

}
}
