/*
 * Takes one entry of the native vault through its whole life against a real keyring daemon. The
 * suite starts the daemon once and exports its bus address, then each test builds a temporary
 * vault folder, a store, read permits and a runtime. The test writes under the writer lock, in the
 * order pending record, keychain entry, clean-up, and reads back through native_backend_call. It
 * then moves the folder, moves it back and removes the entry, checking the outcome over new store
 * connections.
 */
#include "edge-core/secrets/native.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "platform/credentials/credential_store_secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/keyring_daemon.h"
#include "testing/suite_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::edge::secrets::test {
namespace {

namespace fs = std::filesystem;
using Reply = std::expected<std::string, std::string>;

constexpr std::string_view keychain_service = "dev.zarn.edge.itest";
std::string const entry_id = "00112233445566778899aabbccddeeff";

// The native vault on a real Secret Service: a private bus with an unlocked gnome-keyring.
class NativeVaultKeyring : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = keyring_.start("zarn-keyring");
        ASSERT_TRUE(started) << started.error();
        // The address is exported before any fixture is constructed, because the store is made in
        // a member initialiser.
        keyring_->export_bus_address();
    }
    static void TearDownTestSuite() { keyring_.stop(); }

    NativeVaultKeyring()
    {
        // The folder has to exist first, since the service name is derived from its canonical
        // path.
        fs::create_directories(vault_);
        services_.store = store_;
        services_.blocking_executor = runtime_.blocking_executor();
        services_.read_permits = &permits_;
        services_.keychain_service = keychain_service;
    }

    // Folds the task's result and the vault's result into one; the "task: " prefix keeps a failed
    // task from matching a vault text.
    Reply read(fs::path const& folder, std::string field)
    {
        auto value = common::async::block_on(runtime_,
            native_backend_call(services_, folder, std::string(native_locator_prefix) + entry_id, std::move(field)));
        if (!value)
            return std::unexpected("task: " + value.error().message());
        if (!*value)
            return std::unexpected(value->error());
        return std::string((*value)->view());
    }

    static inline zarn::test::SuiteDaemon<zarn::test::KeyringDaemon> keyring_;
    zarn::test::TempFolder folder_ { "zarn-native-keyring" };
    fs::path const vault_ = folder_ / "data";
    std::shared_ptr<platform::credentials::CredentialStore> store_ = platform::credentials::make_secret_service_store();
    // Declared before runtime_, so it is destroyed after the runtime whose work uses it through
    // services_.
    NativeReadPermits permits_;
    common::async::Runtime runtime_;
    NativeVaultServices services_;
};

TEST_F(NativeVaultKeyring, StoresReadsAndRemovesAnEntry)
{
    ASSERT_NE(keyring_.get(), nullptr);
    std::string const canary = "keyring-canary-0d41";
    std::string const locator = std::string(native_locator_prefix) + entry_id;
    auto const service = native_vault_service_name(keychain_service, vault_);
    ASSERT_TRUE(service);
    {
        auto writer = lock_native_vault_writer(vault_, store_, keychain_service);
        ASSERT_TRUE(writer) << writer.error();
        // The record goes first, so an interruption after the keychain write still leaves the new
        // id on file for the next clean-up.
        ASSERT_TRUE(write_native_pending(writer->pending_path(), NativePending { entry_id, std::nullopt }));
        ASSERT_TRUE(writer->keychain().set(entry_id, R"({"password":")" + canary + R"(","user":"ann"})"));
        // Listing the locator as in use makes the clean-up keep the created entry and only settle
        // the record.
        ASSERT_TRUE(cleanup_native_vault(*writer, std::vector<std::string> { locator }));
    }
    EXPECT_EQ(read(vault_, "password"), canary);
    EXPECT_EQ(read(vault_, "user"), "ann");

    // Exactly the one entry, under the vault's names, as a fresh connection finds it.
    auto fresh = platform::credentials::make_secret_service_store();
    auto const stored = fresh->get_password(*service, native_user_name(entry_id));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(*stored);
    EXPECT_EQ((*stored)->view(), R"({"password":")" + canary + R"(","user":"ann"})");

    // The same entry seen from a moved vault folder is not there.
    fs::path const moved = folder_ / "moved";
    // The entry is stored under a service name made from the old path, so the same id is looked up
    // elsewhere.
    fs::rename(vault_, moved);
    EXPECT_EQ(read(moved, "password"), std::unexpected(std::string(native_absent_text)));
    fs::rename(moved, vault_);

    // Removal: the catalog no longer uses the entry, and the clean-up deletes it for good.
    {
        auto writer = lock_native_vault_writer(vault_, store_, keychain_service);
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(write_native_pending(writer->pending_path(), NativePending { std::nullopt, entry_id }));
        ASSERT_TRUE(cleanup_native_vault(*writer, {}));
        EXPECT_EQ(read_native_pending(writer->pending_path()),
            (std::expected<std::optional<NativePending>, std::string>(std::nullopt)));
    }
    // An absent entry is a successful lookup with an empty optional, hence the two checks.
    auto const after
        = platform::credentials::make_secret_service_store()->get_password(*service, native_user_name(entry_id));
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(*after);
    EXPECT_EQ(read(vault_, "password"), std::unexpected(std::string(native_absent_text)));
}

}
}
