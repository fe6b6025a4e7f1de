#include "platform/credentials/credential_store_secret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include "platform/tests/credentials_conformance.h"
#include "testing/keyring_daemon.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"

namespace zarn::platform::credentials::test {
namespace {

// One private bus and keyring for the whole test process: GLib keeps its first session-bus
// connection for good.
struct PrivateKeyring {
    PrivateKeyring()
    {
        auto started = zarn::test::KeyringDaemon::start(folder.path());
        if (!started) {
            error = started.error();
            return;
        }
        daemon = std::move(*started);
    }

    zarn::test::TempFolder folder { "zarn-keyring" };
    std::unique_ptr<zarn::test::KeyringDaemon> daemon;
    std::string error;
};

PrivateKeyring& private_keyring()
{
    static PrivateKeyring keyring;
    return keyring;
}

struct SecretServiceMaker {
    // The session bus is the private keyring's only while a suite of this file runs: the tests
    // after them in this binary expect the session bus their own set-up chose (the shell's tests:
    // none at all).
    static void set_up_suite()
    {
        auto& keyring = private_keyring();
        if (keyring.daemon)
            bus_environment().set("DBUS_SESSION_BUS_ADDRESS", keyring.daemon->bus_address());
    }
    static void tear_down_suite() { bus_environment().restore(); }

    static std::shared_ptr<CredentialStore> make()
    {
        auto& keyring = private_keyring();
        EXPECT_TRUE(keyring.daemon) << "private keyring: " << keyring.error;
        return make_secret_service_store();
    }
    static std::string unique_service()
    {
        static std::atomic<int> counter = 0;
        return "dev.zarn.itest." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    }

private:
    static zarn::test::ScopedEnvironment& bus_environment()
    {
        static zarn::test::ScopedEnvironment environment;
        return environment;
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, CredentialsConformance, SecretServiceMaker);

class CredentialsSecretService : public testing::Test {
protected:
    static void SetUpTestSuite() { SecretServiceMaker::set_up_suite(); }
    static void TearDownTestSuite() { SecretServiceMaker::tear_down_suite(); }
};

// Several threads use the store at once, as the UI thread and the blocking pool will.
TEST_F(CredentialsSecretService, ConcurrentCallsFromSeveralThreads)
{
    auto store = SecretServiceMaker::make();
    std::string const service = SecretServiceMaker::unique_service();
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int index = 0; index < 4; ++index) {
        threads.emplace_back([&, index] {
            std::string const key = "tool_secret.t" + std::to_string(index);
            for (int round = 0; round < 5; ++round) {
                std::string const value = "v" + std::to_string(index) + "-" + std::to_string(round);
                if (!store->set_password(service, key, value))
                    ++failures;
                auto read = store->get_password(service, key);
                if (!read || !*read || (*read)->view() != value)
                    ++failures;
            }
            if (!store->delete_credential(service, key))
                ++failures;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Without a Secret Service every call fails with the store's access error; nothing falls back to
// a file. Each case runs in a fresh child process, since this one's bus connection is the private
// keyring's: a session bus on which nobody provides the service, and no session bus at all.
bool every_call_is_refused_as_unreachable()
{
    auto store = make_secret_service_store();
    std::string const prefix = "Couldn't access platform secure storage: no Secret Service on the session bus: ";
    auto read = store->get_password("dev.zarn.itest", "zarn_api_token");
    auto set = store->set_password("dev.zarn.itest", "zarn_api_token", "value");
    auto deleted = store->delete_credential("dev.zarn.itest", "zarn_api_token");
    bool const all_refused = !read && read.error().starts_with(prefix) && !set && set.error().starts_with(prefix)
        && !deleted && deleted.error().starts_with(prefix);
    fprintf(stderr, "outcomes: %s | %s | %s\n", read ? "read ok" : read.error().c_str(),
        set ? "set ok" : set.error().c_str(), deleted ? "delete ok" : deleted.error().c_str());
    return all_refused;
}

TEST(CredentialsSecretServiceDeathTest, NoSecretServiceGivesTheAccessError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto bus_without_keyring = [] {
        zarn::test::TempFolder folder { "zarn-bus-only" };
        auto bus = zarn::test::KeyringDaemon::start(folder.path(), { .with_keyring = false });
        if (!bus)
            std::exit(2);
        (*bus)->export_bus_address();
        std::exit(every_call_is_refused_as_unreachable() ? 0 : 1);
    };
    EXPECT_EXIT(bus_without_keyring(), testing::ExitedWithCode(0), "outcomes: Couldn't access");

    auto without_bus = [] {
        zarn::test::ScopedEnvironment environment;
        environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zarn-no-bus");
        std::exit(every_call_is_refused_as_unreachable() ? 0 : 1);
    };
    EXPECT_EXIT(without_bus(), testing::ExitedWithCode(0), "outcomes: Couldn't access");
}

}
}
