/*
 * Activation brings the alias list in memory into line with the catalog file, and these tests
 * check which list is in force after each attempt. The fixture saves a catalog to a temporary
 * folder, sets the switch in the vault state, runs the activation to its end and copies the active
 * list out. A fake session slot is hooked into the vault state, so the tests can also see when a
 * change of the list closes an open session. A changed file or switch has no effect until the next
 * activation.
 */
#include "edge-core/secrets/catalog_activation.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "edge-core/secrets/catalog_operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_folder.h"

namespace zarn::edge::secrets::test {
namespace {

namespace fs = std::filesystem;

// The field can be varied to get an alias of the same name that no longer compares equal.
SecretAlias op_alias(std::string name, std::string field = "token")
{
    SecretAlias alias;
    alias.alias = std::move(name);
    alias.provider = SecretProvider::OnePassword;
    alias.locator = "op://Private/item";
    alias.fields = { std::move(field) };
    return alias;
}

// A stand-in for the protected-browser session slot: the session stays while an equal alias is in
// force, and is closed (dropped) otherwise.
struct FakeSessionSlot {
    std::optional<SecretAlias> session;
    int closes = 0;

    BrowserSessionCheck check()
    {
        // The lambda holds a pointer to this slot, and a running coroutine reads it from the
        // lambda, so both must outlive the call.
        return [this](ActiveCatalog& catalog) -> boost::asio::awaitable<void> {
            // The check takes the catalog lock itself, so its caller must not be holding it.
            auto access = co_await catalog.lock();
            if (!session)
                co_return;
            for (auto const& alias : access.aliases())
                if (alias == *session)
                    co_return;
            session.reset();
            ++closes;
        };
    }
};

class SecretCatalogActivation : public ::testing::Test {
protected:
    SecretCatalogActivation() { vault_.browser_session_check = slot_.check(); }

    // A subfolder, so that a test can delete the whole vault and start afresh while the temporary
    // folder stays.
    fs::path folder() const { return temp_ / "vault"; }

    std::expected<void, std::string> activate()
    {
        // Two results are nested: the outer one says whether the task ran to its end, the inner
        // one whether activation succeeded.
        auto done = common::async::block_on(
            runtime_, activate_secret_catalog(vault_, runtime_.blocking_executor(), folder()));
        EXPECT_TRUE(done);
        return done ? *done : std::unexpected(std::string("task failed"));
    }

    std::vector<SecretAlias> active()
    {
        auto copy = common::async::block_on(runtime_, vault_.active_catalog.copy());
        return copy ? std::move(*copy) : std::vector<SecretAlias> {};
    }

    void save(std::vector<SecretAlias> const& aliases)
    {
        // A save must name the revision it replaces, so the current one is loaded first. On a
        // fresh folder this load also creates the catalog, here with no entries.
        auto state = catalog_load_blocking(folder(), {});
        ASSERT_TRUE(state) << state.error();
        ASSERT_TRUE(catalog_save_blocking(folder(), state->revision, aliases));
    }

    zarn::test::TempFolder temp_ { "zarn-activation" };
    common::async::Runtime runtime_;
    SecretVaultState vault_;
    FakeSessionSlot slot_;
};

TEST_F(SecretCatalogActivation, TheListInForceFollowsTheFileOnlyWhileSwitchedOn)
{
    save({ op_alias("a"), op_alias("b") });
    // Switched off, activation succeeds without installing the two saved aliases.
    EXPECT_TRUE(activate()) << "switched off: success";
    EXPECT_TRUE(active().empty());

    vault_.activation.enabled = true;
    EXPECT_TRUE(activate());
    EXPECT_EQ(active(), (std::vector<SecretAlias> { op_alias("a"), op_alias("b") }));

    // Switching off also empties a list that was already in force.
    vault_.activation.enabled = false;
    EXPECT_TRUE(activate());
    EXPECT_TRUE(active().empty());
}

TEST_F(SecretCatalogActivation, AnyFailureInstallsAnEmptyList)
{
    struct Row {
        std::string what;
        // Damages a vault that has just been activated successfully.
        std::function<void(fs::path const&)> spoil;
        std::string expected;
    };
    std::vector<Row> const rows {
        { "no catalog file", [](fs::path const& f) { fs::remove(secret_catalog_path(f)); },
            std::string(catalog_not_opened) },
        { "a broken catalog", [](fs::path const& f) { zarn::test::write_file(secret_catalog_path(f), "{"); },
            std::string(catalog_invalid) },
        { "a broken pending record",
            [](fs::path const& f) {
                fs::create_directories(f / "native-secrets");
                zarn::test::write_file(f / "native-secrets" / "pending.json", "[");
            },
            "native vault recovery metadata is invalid" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears what the previous row left behind, such as its broken pending record.
        fs::remove_all(folder());
        save({ op_alias("a") });
        vault_.activation.enabled = true;
        // A good activation comes first, so that the empty list afterwards proves the old one was
        // removed and not merely never installed.
        ASSERT_TRUE(activate());
        ASSERT_EQ(active().size(), 1u);
        row.spoil(folder());
        auto failed = activate();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), row.expected);
        EXPECT_TRUE(active().empty());
    }

    // A catalog lock held elsewhere: busy, and an empty list until the next activation.
    fs::remove_all(folder());
    save({ op_alias("a") });
    {
        // Held to the end of this block; the same files then activate without any repair.
        auto held = lock_secret_catalog(folder());
        ASSERT_TRUE(held);
        auto busy = activate();
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), catalog_busy_text);
        EXPECT_TRUE(active().empty());
    }
    EXPECT_TRUE(activate());
    EXPECT_EQ(active().size(), 1u);

    // A catalog whose entries fail validation (a load writes them unchecked).
    fs::remove_all(folder());
    // Two entries share the name "a". The file is well formed, so it is the check of the entries
    // that refuses it.
    ASSERT_TRUE(catalog_load_blocking(folder(), std::vector<SecretAlias> { op_alias("a"), op_alias("a") }));
    EXPECT_FALSE(activate());
    EXPECT_TRUE(active().empty());
}

TEST_F(SecretCatalogActivation, TheSessionLivesOnlyWhileItsAliasStaysUnchanged)
{
    save({ op_alias("a"), op_alias("b") });
    vault_.activation.enabled = true;
    ASSERT_TRUE(activate());
    // Opened by hand after the first activation, as if a login had used alias "a".
    slot_.session = op_alias("a");

    save({ op_alias("b"), op_alias("a") });
    ASSERT_TRUE(activate());
    EXPECT_EQ(slot_.closes, 0) << "reordering keeps the alias";

    save({ op_alias("a") });
    ASSERT_TRUE(activate());
    EXPECT_EQ(slot_.closes, 0) << "removing another alias keeps it";

    save({ op_alias("a", "password") });
    ASSERT_TRUE(activate());
    EXPECT_EQ(slot_.closes, 1) << "a changed field closes it";

    // The check dropped the session at the last step, so a new one is needed; with none open the
    // count would stay at 1.
    slot_.session = op_alias("a", "password");
    vault_.activation.enabled = false;
    ASSERT_TRUE(activate());
    EXPECT_EQ(slot_.closes, 2) << "switching off closes it";
}

TEST_F(SecretCatalogActivation, AnInvalidListIsNotInstalled)
{
    vault_.activation.enabled = true;
    save({ op_alias("a") });
    ASSERT_TRUE(activate());
    // Installing a list directly behaves differently from activating a file: a refused list leaves
    // the one in force untouched, where a failed activation empties it.
    auto refused = common::async::block_on(
        runtime_, install_active_catalog(vault_, std::vector<SecretAlias> { op_alias("x"), op_alias("x") }));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_EQ(active(), std::vector<SecretAlias> { op_alias("a") });
}

}
}
