/*
 * Checks the keychain commands without a real keyring, from the key guard up to whole command
 * calls. The first tests call the guard, the service name mapping and the one-time list
 * installation directly. The fixture then registers the commands over a fake store that it also
 * holds itself, so a test can look at what was stored, count calls or inject faults. The allow
 * list starts out uninstalled, and tests that need it install it first, since its absence widens
 * what the guard accepts.
 */
#include "desktop/commands/keychain_commands.h"

#include <gtest/gtest.h>

#include "desktop/tests/system_command_harness.h"
#include "platform/credentials/credential_store_fake.h"

namespace zarn::desktop {
namespace {

using common::json::Value;
using platform::credentials::CredentialStoreFake;
using test::CommandHarness;

// "brand_qzx_other" must stay out of this list, because the refusal cases below depend on it.
std::vector<std::string> const configured_keys
    = { "brand_qzx_access", "brand_qzx_refresh", "brand_qzx_kratos_session", "brand_qzx_user_id" };

TEST(KeychainGuard, AllowsByTheFixedRulesAndTheInstalledList)
{
    std::vector<std::string> const empty;
    // One key with the expected verdict for a filled list, an empty list and a null list.
    struct Case {
        std::string key;
        bool with_configured_list;
        bool with_empty_list;
        bool with_no_list;
    };
    // Listed keys match exactly, while an empty or null list falls back to the case-sensitive
    // "brand_" prefix. So "brand_qzx_access " with its trailing space is refused by the filled
    // list but passes the other two. The "zarn_api_token" key and the "tool_secret." prefix do not
    // depend on the list, and the bare prefix "tool_secret." already passes.
    Case const cases[] = {
        { "brand_qzx_access", true, true, true },
        { "brand_qzx_user_id", true, true, true },
        { "brand_qzx_other", false, true, true },
        { "brand_", false, true, true },
        { "brand", false, false, false },
        { "BRAND_qzx_access", false, false, false },
        { "Brand_qzx_access", false, false, false },
        { "brand_qzx_access ", false, true, true },
        { "zarn_api_token", true, true, true },
        { "Zarn_api_token", false, false, false },
        { "zarn_api_token2", false, false, false },
        { "tool_secret.", true, true, true },
        { "tool_secret.github.token", true, true, true },
        { "tool_secret", false, false, false },
        { "TOOL_SECRET.github.token", false, false, false },
        { "", false, false, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("key '" + c.key + "'");
        EXPECT_EQ(keychain_key_allowed(c.key, &configured_keys).has_value(), c.with_configured_list);
        EXPECT_EQ(keychain_key_allowed(c.key, &empty).has_value(), c.with_empty_list);
        EXPECT_EQ(keychain_key_allowed(c.key, nullptr).has_value(), c.with_no_list);
    }
}

TEST(KeychainGuard, RefusalNamesTheKeyUnchanged)
{
    // The leading space survives into the message, hence two spaces after the colon; trimming or
    // lowercasing the key would break this comparison.
    auto refused = keychain_key_allowed(" Brand_QZX token ", &configured_keys);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "keychain key not allowed:  Brand_QZX token ");
}

// Only the legacy identifier is mapped to another name. The rest come back as given, including a
// near match with a trailing digit and the empty string.
TEST(KeychainServiceName, LegacyIdentifierKeepsItsOldServiceName)
{
    EXPECT_EQ(keychain_legacy_identifier.size(), 15u);
    EXPECT_EQ(keychain_service_name(keychain_legacy_identifier), "zarn-desktop");
    EXPECT_EQ(keychain_service_name("dev.zarn.desktop"), "dev.zarn.desktop");
    EXPECT_EQ(keychain_service_name("com.zarn.client2"), "com.zarn.client2");
    EXPECT_EQ(keychain_service_name(""), "");
}

TEST(KeychainAllowList, FirstInstallWinsEvenWhenEmpty)
{
    KeychainAllowedKeys allowed;
    // Null means that no list was installed yet, which is a different state from an installed
    // empty list.
    EXPECT_EQ(allowed.get(), nullptr);
    EXPECT_TRUE(install_keychain_allowed_keys(allowed, {}));
    // The second install reports false and leaves the first list in place, so the list read back
    // is still empty.
    EXPECT_FALSE(install_keychain_allowed_keys(allowed, configured_keys));
    ASSERT_NE(allowed.get(), nullptr);
    EXPECT_TRUE(allowed.get()->empty());
    // The empty list keeps the "brand_" rule.
    EXPECT_TRUE(keychain_key_allowed("brand_anything", allowed.get()));
}

// Runs the commands over the fake store, with no allow list installed until a test does so.
class KeychainCommands : public testing::Test {
protected:
    KeychainCommands()
    {
        // The store and the allow list are shared with the commands, so what a test does to them
        // later takes effect on the registered commands.
        auto services = std::make_shared<const KeychainServices>(KeychainServices {
            .store = store_,
            .service_name = keychain_service_name("dev.zarn.test"),
            .allowed_keys = allowed_,
        });
        harness_.emplace([services](CommandBodies& bodies) { return register_keychain_commands(bodies, services); });
    }

    test::CommandOutcome call(std::string command, Value arguments)
    {
        return harness_->call(std::move(command), std::move(arguments));
    }

    std::shared_ptr<CredentialStoreFake> store_ = std::make_shared<CredentialStoreFake>();
    KeychainAllowedKeys allowed_;
    std::optional<CommandHarness> harness_;
};

TEST_F(KeychainCommands, GetSetDeleteRoundTripUnderTheServiceName)
{
    ASSERT_TRUE(install_keychain_allowed_keys(allowed_, configured_keys));
    // A missing entry is a resolved null, not an error.
    auto missing = call("keychain_get", Value { { "key", "brand_qzx_access" } });
    EXPECT_TRUE(missing.is_resolved);
    EXPECT_TRUE(missing.body.is_null());

    // The quote and the space check that the value is not altered by JSON escaping on its way
    // through.
    auto set = call("keychain_set", Value { { "key", "brand_qzx_access" }, { "value", "tok\"en 1" } });
    EXPECT_TRUE(set.is_resolved) << set.body;
    EXPECT_TRUE(set.body.is_null());
    // Reading the fake directly proves which service name and key the entry was filed under, which
    // a get through the same commands could not show.
    EXPECT_EQ(store_->stored("dev.zarn.test", "brand_qzx_access"), "tok\"en 1");

    auto read = call("keychain_get", Value { { "key", "brand_qzx_access" } });
    EXPECT_TRUE(read.is_resolved);
    EXPECT_EQ(read.body, "tok\"en 1");

    // Deleting twice shows that a missing entry counts as success.
    for (int round = 0; round < 2; ++round) {
        auto deleted = call("keychain_delete", Value { { "key", "brand_qzx_access" } });
        EXPECT_TRUE(deleted.is_resolved) << deleted.body;
        EXPECT_TRUE(deleted.body.is_null());
    }
    EXPECT_TRUE(call("keychain_get", Value { { "key", "brand_qzx_access" } }).body.is_null());
    EXPECT_EQ(store_->entry_count(), 0u);
}

TEST_F(KeychainCommands, RefusedKeyNeverReachesTheStore)
{
    ASSERT_TRUE(install_keychain_allowed_keys(allowed_, configured_keys));
    for (std::string command : { "keychain_get", "keychain_set", "keychain_delete" }) {
        SCOPED_TRACE(command);
        // The same arguments serve all three commands, so get and delete receive a "value" they
        // have no use for and must still answer with the guard's refusal.
        auto refused = call(command, Value { { "key", "brand_qzx_other" }, { "value", "v" } });
        EXPECT_FALSE(refused.is_resolved);
        EXPECT_EQ(refused.body, "keychain key not allowed: brand_qzx_other");
    }
    // Zero calls prove that the guard runs before the store is touched, not merely that the result
    // is hidden.
    EXPECT_EQ(store_->call_count(), 0u);
}

TEST_F(KeychainCommands, ArgumentsAreReadBeforeTheGuard)
{
    // This key would be refused too, so getting the missing-argument error shows which check comes
    // first.
    auto no_value = call("keychain_set", Value { { "key", "not_allowed" } });
    EXPECT_FALSE(no_value.is_resolved);
    EXPECT_EQ(no_value.body,
        "invalid args `value` for command `keychain_set`: command keychain_set missing required key value");
    auto null_key = call("keychain_get", Value { { "key", nullptr }, { "extra", 1 } });
    EXPECT_FALSE(null_key.is_resolved);
    // Only the start of the message is compared, leaving the parser's own wording for a null free
    // to differ.
    EXPECT_TRUE(null_key.body.get<std::string>().starts_with("invalid args `key` for command `keychain_get`: "));
    EXPECT_EQ(store_->call_count(), 0u);
}

TEST_F(KeychainCommands, StoreFailuresReachThePageUnchanged)
{
    using Fault = CredentialStoreFake::Fault;
    // The key used below is allowed even with no list installed, so each call gets past the guard
    // and meets the injected fault.
    for (Fault fault : { Fault::CollectionLocked, Fault::ServiceMissing, Fault::DbusError }) {
        store_->fail_always(fault);
        std::string const expected = CredentialStoreFake::fault_text(fault);
        EXPECT_EQ(call("keychain_get", Value { { "key", "zarn_api_token" } }).body, expected);
        EXPECT_EQ(call("keychain_set", Value { { "key", "zarn_api_token" }, { "value", "v" } }).body, expected);
        EXPECT_EQ(call("keychain_delete", Value { { "key", "zarn_api_token" } }).body, expected);
    }
    // Clearing the fault first lets the count show that the failed sets left no entry behind.
    store_->fail_always(std::nullopt);
    EXPECT_EQ(store_->entry_count(), 0u);
}

TEST_F(KeychainCommands, BeforeTheSetupStepEveryBrandKeyIsAllowed)
{
    // With no list installed the prefix alone admits this key.
    auto set = call("keychain_set", Value { { "key", "brand_other_token" }, { "value", "v" } });
    EXPECT_TRUE(set.is_resolved) << set.body;
    // Installing after the commands were registered must still affect them. The entry written
    // above then becomes unreachable through get, because the guard judges the key on each call.
    ASSERT_TRUE(install_keychain_allowed_keys(allowed_, configured_keys));
    EXPECT_EQ(call("keychain_get", Value { { "key", "brand_other_token" } }).body,
        "keychain key not allowed: brand_other_token");
}

}
}
