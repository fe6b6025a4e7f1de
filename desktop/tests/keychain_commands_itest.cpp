/*
 * Drives the keychain commands end to end against a real keyring: a value goes in through the
 * command harness, is read back, replaced and deleted. The suite starts one daemon and publishes
 * its bus address before a test builds its store, then each test gets a fresh allow list and
 * harness over that shared daemon. A failed start is remembered and reported by the per-test
 * setup.
 */
#include "desktop/commands/keychain_commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "desktop/tests/system_command_harness.h"
#include "platform/credentials/credential_store_secret.h"
#include "testing/keyring_daemon.h"
#include "testing/suite_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using common::json::Value;

// The keychain commands on a real Secret Service: a private gnome-keyring on a private session
// bus, one per test process (GLib keeps its first bus connection).
class KeychainCommandsSecretService : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = daemon_.start("zarn-keychain-keyring");
        if (!started) {
            start_error_ = started.error();
            return;
        }
        daemon_->export_bus_address();
    }

    // Ending the keyring also puts the session bus address back.
    static void TearDownTestSuite() { daemon_.stop(); }

    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so harness_ is not dereferenced
        // while still empty.
        ASSERT_NE(daemon_.get(), nullptr) << "private keyring: " << start_error_;
        ASSERT_TRUE(install_keychain_allowed_keys(allowed_, { "brand_qzx_access", "brand_qzx_refresh" }));
        auto services = std::make_shared<const KeychainServices>(KeychainServices {
            .store = platform::credentials::make_secret_service_store(),
            .service_name = keychain_service_name("dev.zarn.itest." + std::to_string(::getpid())),
            .allowed_keys = allowed_,
        });
        harness_.emplace([services](CommandBodies& bodies) { return register_keychain_commands(bodies, services); });
    }

    static inline zarn::test::SuiteDaemon<zarn::test::KeyringDaemon> daemon_;
    static inline std::string start_error_;
    KeychainAllowedKeys allowed_;
    std::optional<test::CommandHarness> harness_;
};

TEST_F(KeychainCommandsSecretService, TokenRoundTripThroughTheKeyring)
{
    // The first key passes through the installed list, the second through the fixed "tool_secret."
    // rule.
    for (std::string key : { "brand_qzx_access", "tool_secret.github.token" }) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(harness_->call("keychain_get", Value { { "key", key } }).body.is_null());
        // The bytes c3 a9 are one UTF-8 character, so this also covers non-ASCII values.
        auto set = harness_->call("keychain_set", Value { { "key", key }, { "value", "s3cr\xc3\xa9t " + key } });
        EXPECT_TRUE(set.is_resolved) << set.body;
        EXPECT_EQ(harness_->call("keychain_get", Value { { "key", key } }).body, "s3cr\xc3\xa9t " + key);
        auto replaced = harness_->call("keychain_set", Value { { "key", key }, { "value", "second" } });
        EXPECT_TRUE(replaced.is_resolved) << replaced.body;
        EXPECT_EQ(harness_->call("keychain_get", Value { { "key", key } }).body, "second");
        // The second round deletes an entry that is already gone, which must still resolve.
        for (int round = 0; round < 2; ++round) {
            auto deleted = harness_->call("keychain_delete", Value { { "key", key } });
            EXPECT_TRUE(deleted.is_resolved) << deleted.body;
        }
        EXPECT_TRUE(harness_->call("keychain_get", Value { { "key", key } }).body.is_null());
    }
    // The "brand_" prefix is not enough once a list is installed, and this key is not among the
    // two installed in SetUp.
    auto refused = harness_->call("keychain_get", Value { { "key", "brand_qzx_user_id" } });
    EXPECT_FALSE(refused.is_resolved);
    EXPECT_EQ(refused.body, "keychain key not allowed: brand_qzx_user_id");
}

}
}
