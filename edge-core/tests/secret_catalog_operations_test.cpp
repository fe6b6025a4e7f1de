#include "edge-core/secrets/catalog_operations.h"

#include "edge-core/secrets/native.h"
#include "edge-core/secrets/secret_alias_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace zarn::edge::secrets::test {
namespace {

namespace fs = std::filesystem;

SecretAlias op_alias(std::string name)
{
    SecretAlias alias;
    alias.alias = std::move(name);
    alias.provider = SecretProvider::OnePassword;
    alias.locator = "op://Private/item";
    alias.fields = { "token" };
    alias.usages.push_back(HttpGrant { .origin = "https://api.example.com",
        .methods = { "GET" },
        .paths = { "/v1/items" },
        .auth = BearerAuth { "token" } });
    return alias;
}

SecretAlias native_alias(std::string name, std::string id = "0123456789abcdef0123456789abcdef")
{
    SecretAlias alias;
    alias.alias = std::move(name);
    alias.provider = SecretProvider::Native;
    alias.locator = "native://" + id;
    alias.fields = { "password", "user" };
    return alias;
}

class SecretCatalogOperations : public ::testing::Test {
protected:
    fs::path vault() const { return folder_ / "vault"; }

    // A catalog of `aliases`, as a load creates it; its state.
    CatalogState seed(std::vector<SecretAlias> const& aliases)
    {
        auto state = catalog_load_blocking(vault(), aliases);
        EXPECT_TRUE(state) << state.error();
        return state ? *state : CatalogState {};
    }

    std::string stored_text() const { return zarn::test::read_file(secret_catalog_path(vault())); }

    zarn::test::TempFolder folder_ { "zarn-catalog-ops" };
};

TEST_F(SecretCatalogOperations, LoadCreatesTheCatalogOnceAndNeverChangesIt)
{
    std::vector<SecretAlias> invalid { op_alias("api"), op_alias("api") };
    auto created = catalog_load_blocking(vault(), invalid);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->aliases, invalid) << "the initial entries are written unvalidated";
    ASSERT_TRUE(created->validation_error);
    EXPECT_FALSE(created->cleanup_pending);
    EXPECT_EQ(created->revision.size(), 32u);

    auto const before = stored_text();
    auto again = catalog_load_blocking(vault(), std::vector<SecretAlias> { op_alias("other") });
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->revision, created->revision);
    EXPECT_EQ(again->aliases, invalid) << "an existing catalog ignores the initial entries";
    EXPECT_EQ(stored_text(), before);
}

TEST_F(SecretCatalogOperations, LoadOfABrokenCatalogGivesItsTextAndCreatesNothing)
{
    fs::create_directories(vault());
    zarn::test::write_file(secret_catalog_path(vault()), "{not json");
    auto loaded = catalog_load_blocking(vault(), std::vector<SecretAlias> { op_alias("api") });
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), catalog_invalid);
    EXPECT_EQ(stored_text(), "{not json");

    fs::remove(secret_catalog_path(vault()));
    fs::create_directory(secret_catalog_path(vault()));
    loaded = catalog_load_blocking(vault(), {});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), catalog_not_opened) << "a folder in the catalog's place";
}

TEST_F(SecretCatalogOperations, ASaveNeedsTheRevisionLastSeenAndAnswersWithTheNextOne)
{
    auto const first = seed({ op_alias("api") });
    auto saved = catalog_save_blocking(vault(), first.revision, first.aliases);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_NE(saved->revision, first.revision) << "an unchanged save still draws a new revision";
    EXPECT_EQ(saved->aliases, first.aliases);

    auto const before = stored_text();
    auto stale = catalog_save_blocking(vault(), first.revision, std::vector<SecretAlias> {});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), catalog_revision_changed_text);
    EXPECT_EQ(stored_text(), before);

    auto next = catalog_save_blocking(vault(), saved->revision, std::vector<SecretAlias> {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->aliases.empty());
}

TEST_F(SecretCatalogOperations, ASaveBeforeAnyLoadFindsNoCatalog)
{
    auto saved = catalog_save_blocking(vault(), "", std::vector<SecretAlias> {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), catalog_not_opened);
    EXPECT_FALSE(fs::exists(secret_catalog_path(vault())));
}

TEST_F(SecretCatalogOperations, ASaveRefusesInvalidEntriesAndKeepsTheFile)
{
    auto const first = seed({ op_alias("api") });
    auto const before = stored_text();
    auto saved
        = catalog_save_blocking(vault(), first.revision, std::vector<SecretAlias> { op_alias(""), op_alias("b") });
    ASSERT_FALSE(saved);
    EXPECT_EQ(stored_text(), before);
}

// A save may edit everything about a native alias but its name, provider, locator and fields.
TEST_F(SecretCatalogOperations, ASaveKeepsTheNativeEntriesToTheNativeOperations)
{
    struct Row {
        std::string what;
        std::function<void(std::vector<SecretAlias>&)> change;
        std::string_view expected; // empty: saved
    };
    std::vector<Row> const rows {
        { "label and usages of a native alias",
            [](auto& list) {
                list[0].label = "Mail";
                list[0].usages = op_alias("x").usages;
                list[0].usages[0] = HttpGrant { .origin = "https://api.example.com",
                    .methods = { "GET" },
                    .paths = { "/" },
                    .auth = BearerAuth { "password" } };
            },
            "" },
        { "reordered list", [](auto& list) { std::swap(list[0], list[1]); }, "" },
        { "1Password alias removed", [](auto& list) { list.pop_back(); }, "" },
        { "native alias dropped", [](auto& list) { list.erase(list.begin()); }, catalog_native_dropped_text },
        { "native fields swapped", [](auto& list) { std::swap(list[0].fields[0], list[0].fields[1]); },
            catalog_native_changed_text },
        { "native locator re-pointed",
            [](auto& list) { list[0].locator = "native://fedcba9876543210fedcba9876543210"; },
            catalog_native_changed_text },
        { "native alias turned 1Password", [](auto& list) { list[0] = op_alias("mail"); },
            catalog_native_changed_text },
        { "native alias added",
            [](auto& list) { list.push_back(native_alias("new", "ffffffffffffffffffffffffffffffff")); },
            catalog_native_added_text },
        { "1Password alias turned native",
            [](auto& list) { list[1] = native_alias("api", "ffffffffffffffffffffffffffffffff"); },
            catalog_native_added_text },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(vault());
        std::vector<SecretAlias> stored { native_alias("mail"), op_alias("api") };
        auto const first = seed(stored);
        auto const before = stored_text();
        auto submitted = stored;
        row.change(submitted);
        auto saved = catalog_save_blocking(vault(), first.revision, submitted);
        if (row.expected.empty()) {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(saved->aliases, submitted);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), row.expected);
            EXPECT_EQ(stored_text(), before);
        }
    }
}

TEST_F(SecretCatalogOperations, APendingRecordShowsInTheState)
{
    auto const first = seed({});
    EXPECT_FALSE(first.cleanup_pending);
    auto const pending_path = vault() / native_metadata_folder_name / native_pending_name;
    fs::create_directories(pending_path.parent_path());
    ASSERT_TRUE(write_native_pending(
        pending_path, NativePending { .created = "0123456789abcdef0123456789abcdef", .obsolete = std::nullopt }));
    auto loaded = catalog_load_blocking(vault(), {});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->cleanup_pending);
    auto saved = catalog_save_blocking(vault(), loaded->revision, std::vector<SecretAlias> {});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->cleanup_pending);

    zarn::test::write_file(pending_path, "{broken");
    auto broken = catalog_load_blocking(vault(), {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), native_pending_invalid_text);
}

TEST_F(SecretCatalogOperations, TheLockIsTriedOnceInThisProcessAndAnother)
{
    auto const first = seed({ op_alias("api") });
    auto const before = stored_text();
    {
        auto held = lock_secret_catalog(vault());
        ASSERT_TRUE(held) << held.error();
        auto save = catalog_save_blocking(vault(), first.revision, std::vector<SecretAlias> {});
        ASSERT_FALSE(save);
        EXPECT_EQ(save.error(), catalog_busy_text);
        auto load = catalog_load_blocking(vault(), {});
        ASSERT_FALSE(load);
        EXPECT_EQ(load.error(), catalog_busy_text);
    }
    EXPECT_EQ(stored_text(), before);

    // A second process holds the lock until we close its pipe.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        auto held = lock_secret_catalog(vault());
        char byte = held ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    auto save = catalog_save_blocking(vault(), first.revision, std::vector<SecretAlias> {});
    close(release[1]);
    close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error(), catalog_busy_text);
    EXPECT_EQ(stored_text(), before);
    EXPECT_TRUE(lock_secret_catalog(vault())) << "the lock ends with its holder";
}

TEST_F(SecretCatalogOperations, TheStateIsWrittenCompactInItsOrder)
{
    CatalogState state { .revision = "r\"1", .aliases = {}, .validation_error = std::nullopt, .cleanup_pending = true };
    EXPECT_EQ(serialize_catalog_state(state),
        R"({"revision":"r\"1","aliases":[],"validation_error":null,"cleanup_pending":true})");
    state.validation_error = "bad";
    state.cleanup_pending = false;
    state.aliases.push_back(native_alias("m"));
    auto text = serialize_catalog_state(state);
    std::string aliases = "{";
    ASSERT_TRUE(serialize_secret_aliases(aliases, state.aliases));
    EXPECT_EQ(
        text, R"({"revision":"r\"1",)" + aliases.substr(1) + R"(,"validation_error":"bad","cleanup_pending":false})");
}

}
}
