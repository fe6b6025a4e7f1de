/*
 * Runs the shared credentials conformance suite on the fake store, then tests the fake's own
 * extras: injected faults, their texts, a call counter and a direct look at stored entries. Each
 * fault test arms a fault on a new store and compares the results of the calls with what the store
 * still holds. The last two tests leave the store aside and check that secret text is zeroed by a
 * wipe and gone from the source after a move.
 */
#include "platform/credentials/credential_store_fake.h"

#include <gtest/gtest.h>

#include "platform/credentials/secret_text.h"
#include "platform/tests/credentials_conformance.h"

namespace zarn::platform::credentials::test {
namespace {

// Fakes share no entries, so one fixed service name serves every store made here.
struct FakeMaker {
    static std::shared_ptr<CredentialStore> make() { return std::make_shared<CredentialStoreFake>(); }
    static std::string unique_service() { return "dev.zarn.test"; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, CredentialsConformance, FakeMaker);

using Fault = CredentialStoreFake::Fault;

TEST(CredentialsFake, FaultTextsAreTheStoreTexts)
{
    EXPECT_EQ(CredentialStoreFake::fault_text(Fault::CollectionLocked),
        "Couldn't access platform secure storage: the keyring collection is locked");
    // These two texts end in a detail that isn't pinned, so just the prefix is compared.
    EXPECT_TRUE(CredentialStoreFake::fault_text(Fault::ServiceMissing)
                    .starts_with("Couldn't access platform secure storage: no Secret Service on the session bus: "));
    EXPECT_TRUE(CredentialStoreFake::fault_text(Fault::DbusError).starts_with("Platform secure storage failure: "));
}

// Walks a set-then-read scenario with each call failing in turn: the failing call reports the
// fault and changes nothing, and the others behave as without faults.
TEST(CredentialsFake, EachCallCanFailAlone)
{
    for (Fault fault : { Fault::CollectionLocked, Fault::ServiceMissing, Fault::DbusError }) {
        // The index counts store calls from zero: 0 is the set, 1 the read, 2 the delete.
        // Reordering the calls below would change which one fails.
        for (std::size_t failing = 0; failing < 3; ++failing) {
            SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(fault) << " at call " << failing);
            CredentialStoreFake store;
            store.fail_call(failing, fault);
            auto set = store.set_password("svc", "key", "value");
            auto read = store.get_password("svc", "key");
            auto deleted = store.delete_credential("svc", "key");

            EXPECT_EQ(set.has_value(), failing != 0);
            EXPECT_EQ(read.has_value(), failing != 1);
            EXPECT_EQ(deleted.has_value(), failing != 2);
            if (failing == 0) {
                EXPECT_EQ(set.error(), CredentialStoreFake::fault_text(fault));
                // A missing entry is a successful read holding an empty optional, not an error.
                ASSERT_TRUE(read);
                EXPECT_FALSE(read->has_value());
            }
            if (failing == 1) {
                EXPECT_EQ(read.error(), CredentialStoreFake::fault_text(fault));
            }
            if (failing == 2) {
                EXPECT_EQ(deleted.error(), CredentialStoreFake::fault_text(fault));
                EXPECT_EQ(store.stored("svc", "key"), "value");
            } else {
                // With 1 failing, the delete removed the entry; with 0 failing there was none, and
                // deleting nothing still succeeds.
                EXPECT_EQ(store.stored("svc", "key"), std::nullopt);
            }
            // The failed call is counted as well, while stored() is not.
            EXPECT_EQ(store.call_count(), 3u);
        }
    }
}

TEST(CredentialsFake, AlwaysFailingStoreKeepsItsEntries)
{
    CredentialStoreFake store;
    ASSERT_TRUE(store.set_password("svc", "key", "kept"));
    store.fail_always(Fault::CollectionLocked);
    EXPECT_FALSE(store.set_password("svc", "key", "new"));
    EXPECT_FALSE(store.delete_credential("svc", "key"));
    EXPECT_FALSE(store.get_password("svc", "key"));
    store.fail_always(std::nullopt);
    auto read = store.get_password("svc", "key");
    // The outer check is that the call worked, the inner one that an entry exists.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->view(), "kept");
}

TEST(CredentialsSecretText, WipeOverwritesTheWholeBuffer)
{
    // Five characters usually fit inside the string object and a hundred need the heap, so both
    // kinds of storage are checked.
    for (std::size_t length : { 5u, 100u }) {
        std::string text(length, 's');
        char const* buffer = text.data();
        std::size_t const capacity = text.capacity();
        wipe_string(text);
        EXPECT_TRUE(text.empty());
        // The buffer is still the string's own (clear() keeps it), so reading it is defined.
        EXPECT_EQ(text.data(), buffer);
        EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
    }
}

TEST(CredentialsSecretText, MovingLeavesNoCopyBehind)
{
    // Text this short usually lives inside the string object, where a move copies the characters
    // instead of handing over a pointer.
    SecretText first("short");
    SecretText second(std::move(first));
    EXPECT_EQ(second.view(), "short");
    EXPECT_TRUE(first.view().empty()); // NOLINT(bugprone-use-after-move): checking what a move leaves
    SecretText third;
    third = std::move(second);
    EXPECT_EQ(third.view(), "short");
    EXPECT_TRUE(second.view().empty()); // NOLINT(bugprone-use-after-move)
}

}
}
