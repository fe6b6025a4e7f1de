/*
 * Runs the secret commands end to end against a private keyring daemon: load the catalog, store a
 * value, activate the catalog, read the field, deactivate and remove. Each changing native command
 * passes on the revision returned by the one before it. Entries are also looked up directly
 * through separately made stores, so the result does not rest on the vault's own replies.
 */
#include "desktop/secrets/secret_commands.h"

#include "common/async/block_on.h"
#include "edge-core/secrets/field_selection.h"
#include "edge-core/secrets/native_backend.h"
#include "edge-core/secrets/secret_vault.h"
#include "platform/credentials/credential_store_secret.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "desktop/tests/program_commands_harness.h"
#include "testing/keyring_daemon.h"
#include "testing/suite_daemon.h"

namespace zarn::desktop {
namespace {

using common::json::Value;

// The vault's commands on a real Secret Service: a private gnome-keyring on a private session bus,
// one per test process.
class SecretCommandsKeyring : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = daemon_.start("zarn-secret-keyring");
        // Keeps the error text and returns, leaving the daemon unset; the test's first assertion
        // then reports the reason.
        if (!started) {
            start_error_ = started.error();
            return;
        }
        // Done before any test body runs, so the address is in place when the stores are made.
        daemon_->export_bus_address();
    }
    static void TearDownTestSuite() { daemon_.stop(); }

    static inline zarn::test::SuiteDaemon<zarn::test::KeyringDaemon> daemon_;
    static inline std::string start_error_;
};

TEST_F(SecretCommandsKeyring, AStoredValueIsReadThroughTheActiveCatalog)
{
    ASSERT_NE(daemon_.get(), nullptr) << "private keyring: " << start_error_;
    test_support::ProgramCommandsHarness harness { "zarn-secret-keyring-commands" };
    ASSERT_NO_FATAL_FAILURE(harness.start([](ProgramServices& program) {
        // The store is replaced first because the vault is built on it. The process id in the
        // service name keeps entries of different test processes apart.
        program.platform.credential_store = platform::credentials::make_secret_service_store();
        program.secret_vault = std::make_shared<edge::secrets::SecretVault>(program.platform.credential_store,
            program.runtime.blocking_executor(), "dev.zarn.itest." + std::to_string(::getpid()));
    }));
    auto& vault = *harness.program()->secret_vault;
    std::string const canary = "keyring-canary-" + std::to_string(::getpid());

    auto loaded = harness.call("secrets_catalog_load", Value { { "initial", Value::array() } });
    ASSERT_TRUE(loaded.is_object()) << loaded;
    auto stored = harness.call("secrets_native_store",
        Value { { "revision", loaded["revision"] }, { "alias", "mail" }, { "values", Value { { "password", canary } } } });
    ASSERT_TRUE(stored.is_object()) << stored;
    // The reply describes the stored entry but must not contain the password.
    EXPECT_EQ(stored.dump().find(canary), std::string::npos);
    auto const locator = stored["aliases"][0]["locator"].get<std::string>();
    auto const id = edge::secrets::parse_native_locator(locator);
    ASSERT_TRUE(id) << locator;

    // A fresh connection finds exactly the entry under the vault's names.
    auto const service = edge::secrets::native_vault_service_name(vault.keychain_service(), harness.roaming());
    ASSERT_TRUE(service);
    auto fresh = platform::credentials::make_secret_service_store();
    auto entry = fresh->get_password(*service, edge::secrets::native_user_name(*id));
    ASSERT_TRUE(entry && *entry);
    // The entry holds the alias's values as one JSON object, not the bare password.
    EXPECT_EQ((*entry)->view(), R"({"password":")" + canary + R"("})");

    EXPECT_EQ(harness.call("secrets_set_catalog", Value { { "enabled", true } }), Value());
    // Enabling the catalog fills the active list that secret lookups use; storing the alias was a
    // separate step.
    auto active = common::async::block_on(harness.runtime(), vault.state().active_catalog.copy());
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 1u);
    edge::WsHandlerContext context { .data_dir = harness.roaming(), .host = nullptr };
    auto read = common::async::block_on(harness.runtime(),
        edge::secrets::select_secret_field(vault.providers(), context, (*active)[0], "password"));
    // The outer result belongs to block_on and the inner one to the field lookup, so both are
    // checked.
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read) << read->error();
    EXPECT_EQ((*read)->view(), canary);

    EXPECT_EQ(harness.call("secrets_set_catalog", Value { { "enabled", false } }), Value());
    active = common::async::block_on(harness.runtime(), vault.state().active_catalog.copy());
    ASSERT_TRUE(active);
    // Disabling empties the active list only; the alias can still be removed by the next command.
    EXPECT_TRUE(active->empty());

    auto removed = harness.call("secrets_native_remove", Value { { "revision", stored["revision"] }, { "alias", "mail" } });
    ASSERT_TRUE(removed.is_object()) << removed;
    EXPECT_TRUE(removed["aliases"].empty());
    auto gone = platform::credentials::make_secret_service_store()->get_password(
        *service, edge::secrets::native_user_name(*id));
    ASSERT_TRUE(gone);
    // A missing entry is a successful lookup with no value, which tells a real removal from a
    // keyring failure.
    EXPECT_FALSE(*gone);
}

}
}
