/*
 * Checks the native vault from its text formats up to its recovery after interrupted changes, with
 * in-memory stores in place of a keyring. The first tests cover locators, service names and the
 * JSON of an entry without a fixture. The fixture then wires a fake store, four read permits and a
 * runtime into services_, which the read path uses, while writers take the lock on the same folder
 * and store. Replacement stores leak error texts, ignore deletes or hold reads, so that fixed
 * texts, confirmed deletes and permit counts can be observed.
 */
#include "edge-core/secrets/native.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "platform/credentials/credential_store_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "testing/temp_folder.h"

namespace zarn::edge::secrets::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::credentials::CredentialStore;
using platform::credentials::CredentialStoreFake;
using platform::credentials::SecretText;
using Reply = std::expected<std::string, std::string>;
using PendingRead = std::expected<std::optional<NativePending>, std::string>;

constexpr std::string_view keychain_service = "dev.zarn.edge.test";
// Two different well-formed ids; the change tests use the first for a newly created entry and the
// second for the one it replaces.
std::string const id_n = "0123456789abcdef0123456789abcdef";
std::string const id_o = "fedcba9876543210fedcba9876543210";

std::string locator(std::string const& id)
{
    return std::string(native_locator_prefix) + id;
}

// Copies the secret out as a plain string, so that a whole reply, value or error, can be compared
// in one expectation.
Reply text_of(std::expected<SecretText, std::string> const& value)
{
    if (!value)
        return std::unexpected(value.error());
    return std::string(value->view());
}

// A store whose every call fails with a text of its own that holds a secret-looking canary, as a
// keyring's error could: none of it may reach a caller of the vault.
class CanaryStore final : public CredentialStore {
public:
    static constexpr std::string_view canary = "store-canary-51c9";

    // The tests compare the entire reply with a fixed vault text, so even a fragment of this
    // message in it would fail them.
    std::expected<std::optional<SecretText>, std::string> get_password(std::string_view, std::string_view) override
    {
        return std::unexpected("lookup failed near " + std::string(canary));
    }
    std::expected<void, std::string> set_password(std::string_view, std::string_view, std::string_view) override
    {
        return std::unexpected("write failed near " + std::string(canary));
    }
    std::expected<void, std::string> delete_credential(std::string_view, std::string_view) override
    {
        return std::unexpected("delete failed near " + std::string(canary));
    }
};

// A store that answers every delete with success but keeps the entry.
class StubbornStore final : public CredentialStore {
public:
    // Held as a member so that reads and writes behave normally and only the delete differs.
    CredentialStoreFake entries;

    std::expected<std::optional<SecretText>, std::string> get_password(
        std::string_view service, std::string_view user) override
    {
        return entries.get_password(service, user);
    }
    std::expected<void, std::string> set_password(
        std::string_view service, std::string_view user, std::string_view value) override
    {
        return entries.set_password(service, user, value);
    }
    // The entry stays readable after this success, so only a caller that reads back after deleting
    // can notice.
    std::expected<void, std::string> delete_credential(std::string_view, std::string_view) override { return {}; }
};

// A store whose reads wait for a token each, so that a test can hold reads inside the store.
class GatedStore final : public CredentialStore {
public:
    // Reached directly by writes and deletes, which need no token; a test can seed an entry before
    // it holds any read.
    CredentialStoreFake entries;

    std::expected<std::optional<SecretText>, std::string> get_password(
        std::string_view service, std::string_view user) override
    {
        std::unique_lock lock(mutex_);
        // Counted before the wait and announced at once, so await_waiting sees a read as soon as
        // it is inside the store.
        ++waiting_;
        changed_.notify_all();
        // The predicate looks at the token count, so a token released before a read arrives is not
        // lost.
        changed_.wait(lock, [this] { return tokens_ > 0; });
        --tokens_;
        --waiting_;
        // The waiting count has dropped, and await_waiting tests for an exact number, so its
        // waiter has to look again.
        changed_.notify_all();
        // The lookup in the fake runs outside the mutex, which guards only the two counters.
        lock.unlock();
        return entries.get_password(service, user);
    }
    std::expected<void, std::string> set_password(
        std::string_view service, std::string_view user, std::string_view value) override
    {
        return entries.set_password(service, user, value);
    }
    std::expected<void, std::string> delete_credential(std::string_view service, std::string_view user) override
    {
        return entries.delete_credential(service, user);
    }

    void release(int count)
    {
        std::lock_guard lock(mutex_);
        // Tokens add up and each admits one read, whichever wakes first: release(4) lets four
        // reads through, now or later.
        tokens_ += count;
        changed_.notify_all();
    }
    // Whether `count` reads are waiting within the time a loaded machine needs to get them there.
    bool await_waiting(int count)
    {
        std::unique_lock lock(mutex_);
        // Asks for exactly this number, not at least it; the result is false if the count is not
        // met in 20 seconds.
        return changed_.wait_for(lock, 20s, [&] { return waiting_ == count; });
    }

private:
    std::mutex mutex_; // guards the counters
    std::condition_variable changed_;
    int waiting_ = 0;
    int tokens_ = 0;
};

TEST(NativeLocator, IsTheSchemeAnd32LowerCaseHexDigits)
{
    struct Row {
        std::string text;
        std::optional<std::string> id;
    };
    // Each refused row breaks the form in its own way. The one with a single slash has 8 + 32 + 1
    // = 41 characters, the same as a good locator's 9 + 32, so checking the length alone would let
    // it pass.
    std::vector<Row> const rows {
        { locator(id_n), id_n },
        { "native://0123456789ABCDEF0123456789abcdef", std::nullopt },
        { "native://" + id_n.substr(1), std::nullopt },
        { locator(id_n) + " ", std::nullopt },
        { locator(id_n) + "0", std::nullopt },
        { "native:/" + id_n + "0", std::nullopt },
        { "op://Private/" + id_n, std::nullopt },
        { "native://0123456789abcdef0123456789abcdeg", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto const parsed = parse_native_locator(row.text);
        if (row.id) {
            EXPECT_EQ(parsed, *row.id);
        } else {
            EXPECT_EQ(parsed, std::unexpected(std::string(native_locator_invalid_text)));
        }
    }

    using EntryId = std::expected<std::optional<std::string>, std::string>;
    // No id is not an error: another backend's locator and an empty native one both give nullopt,
    // and only a non-empty malformed native locator is refused.
    EXPECT_EQ(native_entry_id("one_password", "op://Private/Mail"), EntryId(std::nullopt));
    EXPECT_EQ(native_entry_id("native", ""), EntryId(std::nullopt));
    EXPECT_EQ(native_entry_id("native", locator(id_n)), EntryId(id_n));
    EXPECT_EQ(native_entry_id("native", "native://x"), std::unexpected(std::string(native_locator_invalid_text)));
}

TEST(NativeServiceName, FollowsTheCanonicalVaultFolder)
{
    // SHA-256 of "/".
    EXPECT_EQ(native_vault_service_name("dev.zarn.edge", "/"),
        "dev.zarn.edge.edge.native-secrets.v1.8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1");

    zarn::test::TempFolder folder { "zarn-native-service" };
    fs::create_directories(folder / "vault");
    fs::create_directories(folder / "other");
    fs::create_directory_symlink(folder / "vault", folder / "link");
    // The name by the direct path is the reference; a symbolic link and a path through ".." must
    // resolve to it, or one vault would have its entries under several names.
    auto const direct = native_vault_service_name(keychain_service, folder / "vault");
    ASSERT_TRUE(direct);
    EXPECT_EQ(native_vault_service_name(keychain_service, folder / "link"), direct);
    EXPECT_EQ(native_vault_service_name(keychain_service, folder / "other" / ".." / "vault"), direct);
    EXPECT_NE(native_vault_service_name(keychain_service, folder / "other"), direct);
    // A folder that does not exist has no canonical path, so the call fails instead of hashing the
    // path as written.
    EXPECT_EQ(native_vault_service_name(keychain_service, folder / "missing"),
        std::unexpected(std::string(native_host_folder_unavailable_text)));
}

TEST(NativeValues, ServeOneFieldByItsExactName)
{
    struct Row {
        std::string stored;
        std::string field;
        Reply expected;
    };
    // The wrapping {"k":" takes 6 bytes and "} takes 2, so 524288 - 8 value bytes bring the whole
    // text exactly to the limit.
    std::string const at_limit = R"({"k":")" + std::string(524288 - 8, 'v') + R"("})";
    ASSERT_EQ(at_limit.size(), 524288u);
    // The rules the rows fix: names match by case, the last of repeated names wins, and the whole
    // object must be sound. In the row with "password":null the good "user" field is refused too.
    // The last row is valid JSON with one space too many, so the size alone decides it.
    std::vector<Row> const rows {
        { R"({"password":"p4ss","user":"ann"})", "password", "p4ss" },
        { R"({"password":"p4ss","user":"ann"})", "user", "ann" },
        { " \n{\"password\" : \"p\\u00e9\"}\t ", "password", "p\xc3\xa9" },
        { R"({"password":"first","password":"later"})", "password", "later" },
        { at_limit, "k", std::string(524288 - 8, 'v') },
        // Asked by a name the object lacks.
        { R"({"password":"p4ss","user":"ann"})", "Password", std::unexpected(std::string(native_field_absent_text)) },
        { "{}", "password", std::unexpected(std::string(native_field_absent_text)) },
        // Not a JSON object of strings.
        { R"(["password"])", "password", std::unexpected(std::string(native_invalid_data_text)) },
        { R"({"password":1})", "password", std::unexpected(std::string(native_invalid_data_text)) },
        { R"({"user":"ann","password":null})", "user", std::unexpected(std::string(native_invalid_data_text)) },
        { R"({"password":{"inner":"x"}})", "password", std::unexpected(std::string(native_invalid_data_text)) },
        { R"({"password":"p"} {})", "password", std::unexpected(std::string(native_invalid_data_text)) },
        { R"({"password":"p")", "password", std::unexpected(std::string(native_invalid_data_text)) },
        { "", "password", std::unexpected(std::string(native_invalid_data_text)) },
        { "{\"password\":\"\xff\"}", "password", std::unexpected(std::string(native_invalid_data_text)) },
        // Over the storage limit, whatever it holds.
        { at_limit + " ", "k", std::unexpected(std::string(native_too_large_text)) },
    };
    for (auto const& row : rows) {
        // Cut to 60 characters, since the rows at the limit would otherwise put half a megabyte
        // into each failure message.
        SCOPED_TRACE(row.stored.substr(0, 60));
        EXPECT_EQ(text_of(select_native_value(row.stored, row.field)), row.expected);
    }
}

TEST(NativeValues, EncodeCompactInByteOrderAndReadBack)
{
    // Inserted out of order on purpose. By first byte the names sort as U (0x55), p (0x70), u
    // (0x75) and 0xc3, which is the order the encoded text must have.
    NativeValues values;
    values.emplace("user", SecretText("ann"));
    values.emplace("User", SecretText("Ann"));
    values.emplace("\xc3\xa9t\xc3\xa9", SecretText("summer"));
    values.emplace("password", SecretText("a \"quoted\"\nline\\"));
    auto const encoded = encode_native_values(values);
    // Raw literals do not process \x escapes, so the non-ASCII name stands in an ordinary literal
    // between two raw ones.
    EXPECT_EQ(encoded.view(),
        R"({"User":"Ann","password":"a \"quoted\"\nline\\","user":"ann",")"
        "\xc3\xa9t\xc3\xa9"
        R"(":"summer"})");
    // Reading each field back through the decoder shows that quotes, line feeds, backslashes and
    // UTF-8 names survive the round trip.
    for (auto const& [name, value] : values) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text_of(select_native_value(encoded.view(), name)), std::string(value.view()));
    }
    EXPECT_EQ(encode_native_values({}).view(), "{}");
}

// Gives each test its own vault folder, fake store, permits and runtime. A test that swaps
// services_.store changes what read() uses, while store_entry() and lock_writer() go on using
// store_.
class NativeVault : public ::testing::Test {
protected:
    NativeVault()
    {
        fs::create_directories(vault_);
        services_.store = store_;
        services_.blocking_executor = runtime_.blocking_executor();
        services_.read_permits = &permits_;
        services_.keychain_service = keychain_service;
    }

    // Six blocking threads are more than the four read permits, so with four reads held in the
    // store a fifth is turned away by the permits and not by a lack of threads.
    static common::async::RuntimeOptions runtime_options()
    {
        common::async::RuntimeOptions options;
        options.worker_threads = 2;
        options.blocking_threads = 6;
        options.transfer_threads = 1;
        return options;
    }

    // Needs vault_ to exist, as the name comes from its canonical path; a test that moves the
    // folder has to store its entries before the move.
    std::string service() const { return *native_vault_service_name(keychain_service, vault_); }

    // Writes straight to the store, without the writer lock or a pending record, so a test can set
    // up states that an interrupted change would leave.
    void store_entry(std::string const& id, std::string_view encoded)
    {
        ASSERT_TRUE(store_->set_password(service(), native_user_name(id), encoded));
    }

    // A null folder means vault_. Task failures get a "task: " prefix, so they cannot be mistaken
    // for one of the vault's texts.
    Reply read(std::string const& entry_locator, std::string field, fs::path const* folder = nullptr)
    {
        auto value = common::async::block_on(
            runtime_, native_backend_call(services_, folder ? *folder : vault_, entry_locator, std::move(field)));
        if (!value)
            return std::unexpected("task: " + value.error().message());
        return text_of(*value);
    }

    // Uses EXPECT because ASSERT works only in functions that return void. The writer is bound to
    // the store that store_ holds at the time of this call.
    NativeVaultWriter lock_writer()
    {
        auto writer = lock_native_vault_writer(vault_, store_, keychain_service);
        EXPECT_TRUE(writer) << writer.error();
        return std::move(*writer);
    }

    zarn::test::TempFolder folder_ { "zarn-native-vault" };
    fs::path const vault_ = folder_ / "data";
    std::shared_ptr<CredentialStoreFake> store_ = std::make_shared<CredentialStoreFake>();
    // Declared before runtime_, so it outlives the runtime and any blocking work that still has a
    // permit to give back.
    NativeReadPermits permits_;
    common::async::Runtime runtime_ { runtime_options() };
    NativeVaultServices services_;
};

TEST_F(NativeVault, ReadsAFieldOfAnEntry)
{
    store_entry(id_n, R"({"password":"p4ss","user":"ann"})");
    EXPECT_EQ(read(locator(id_n), "password"), "p4ss");
    EXPECT_EQ(read(locator(id_n), "user"), "ann");
    EXPECT_EQ(read(locator(id_n), "Password"), std::unexpected(std::string(native_field_absent_text)));
    EXPECT_EQ(read(locator(id_o), "password"), std::unexpected(std::string(native_absent_text)));
    // Four is the full number: the reads that ended in an error gave their permits back like the
    // successful ones.
    EXPECT_EQ(permits_.available(), 4u);
}

TEST_F(NativeVault, ReadFailuresGiveTheVaultsOwnTexts)
{
    store_entry(id_n, R"({"password":"p4ss"})");

    // A malformed locator is refused before the store is asked.
    std::size_t const calls = store_->call_count();
    EXPECT_EQ(
        read("native://" + id_n.substr(1), "password"), std::unexpected(std::string(native_locator_invalid_text)));
    EXPECT_EQ(store_->call_count(), calls);

    fs::path const missing = folder_ / "missing";
    EXPECT_EQ(
        read(locator(id_n), "password", &missing), std::unexpected(std::string(native_host_folder_unavailable_text)));

    // A locked collection, a missing service and a bus error all give the same text, so a caller
    // cannot tell them apart.
    for (auto const fault : { CredentialStoreFake::Fault::CollectionLocked, CredentialStoreFake::Fault::ServiceMissing,
             CredentialStoreFake::Fault::DbusError }) {
        store_->fail_always(fault);
        EXPECT_EQ(read(locator(id_n), "password"), std::unexpected(std::string(native_unavailable_text)));
    }
    store_->fail_always(std::nullopt);

    auto canary_store = std::make_shared<CanaryStore>();
    services_.store = canary_store;
    auto const reply = read(locator(id_n), "password");
    EXPECT_EQ(reply, std::unexpected(std::string(native_unavailable_text)));
    EXPECT_EQ(permits_.available(), 4u);
}

TEST_F(NativeVault, AMovedVaultFolderReadsAsAbsent)
{
    store_entry(id_n, R"({"password":"p4ss"})");
    ASSERT_EQ(read(locator(id_n), "password"), "p4ss");

    fs::path const moved = folder_ / "moved";
    fs::rename(vault_, moved);
    // The entry itself is untouched; the new path gives another service name, under which this id
    // has never been stored.
    EXPECT_EQ(read(locator(id_n), "password", &moved), std::unexpected(std::string(native_absent_text)));
}

TEST_F(NativeVault, AFifthReadIsBusyWhileFourAreInTheStore)
{
    auto gated = std::make_shared<GatedStore>();
    // Seeded before the store is swapped in; writing needs no token, so this does not wait.
    ASSERT_TRUE(gated->set_password(service(), native_user_name(id_n), R"({"password":"p4ss"})"));
    services_.store = gated;

    std::vector<common::async::JoinHandle<std::expected<SecretText, std::string>>> reads;
    for (int i = 0; i < 4; ++i)
        reads.push_back(common::async::spawn(
            runtime_.executor(), native_backend_call(services_, vault_, locator(id_n), "password")));
    // Only when all four reads are inside the store are all permits surely taken; asking earlier
    // could let the fifth read in.
    ASSERT_TRUE(gated->await_waiting(4));

    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(read(locator(id_n), "password"), std::unexpected(std::string(native_busy_text)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s); // not queued behind the four

    // One of the four ends; its permit is free again and the next read takes it.
    gated->release(1);
    // None of the reads is joined here, so the permit's return can only be polled for: up to 2000
    // waits of 5 ms, about 10 seconds.
    for (int attempt = 0; attempt < 2000 && permits_.available() == 0; ++attempt)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(permits_.available(), 1u);
    reads.push_back(
        common::async::spawn(runtime_.executor(), native_backend_call(services_, vault_, locator(id_n), "password")));
    // Three of the first reads are still held and the new one joins them, which makes four again.
    ASSERT_TRUE(gated->await_waiting(4));

    // With the one token released before, this makes five tokens for the five reads in the list,
    // so each join below can finish.
    gated->release(4);
    for (auto& handle : reads) {
        auto const value = handle.blocking_join();
        ASSERT_TRUE(value);
        EXPECT_EQ(text_of(*value), "p4ss");
    }
    // Checked without polling, which holds only if a read returns its permit before its caller
    // gets the result.
    EXPECT_EQ(permits_.available(), 4u);
}

// The permit belongs to the blocking work: a caller that stops waiting does not free it early.
TEST_F(NativeVault, AnAbandonedReadKeepsItsPermitUntilTheStoreAnswers)
{
    auto gated = std::make_shared<GatedStore>();
    services_.store = gated;
    auto handle
        = common::async::spawn(runtime_.executor(), native_backend_call(services_, vault_, locator(id_n), "password"));
    // The abort has to hit a read that is already in the store; one cancelled earlier might not
    // have taken a permit at all.
    ASSERT_TRUE(gated->await_waiting(1));

    handle.abort();
    auto const outcome = handle.blocking_join();
    // Accepts both ways of ending, a failed join or a reply that holds an error; only a delivered
    // secret would be wrong.
    EXPECT_FALSE(outcome && *outcome);
    // No token has been released, so the lookup is still running and must still count against the
    // four.
    EXPECT_EQ(permits_.available(), 3u);

    gated->release(1);
    for (int attempt = 0; attempt < 2000 && permits_.available() < 4; ++attempt)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(permits_.available(), 4u);
}

TEST_F(NativeVault, WriterLockIsOneAtATime)
{
    {
        auto writer = lock_writer();
        // Taking the lock has already created the metadata folder, which must be open to its owner
        // alone.
        struct stat status { };
        ASSERT_EQ(::stat((vault_ / native_metadata_folder_name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        EXPECT_EQ(writer.pending_path(), vault_ / native_metadata_folder_name / native_pending_name);
        EXPECT_EQ(writer.keychain().service(), service());

        NativeVaultLimits limits;
        // Shortens the wait so the refusal comes quickly. The second attempt is made by the same
        // process and thread, so the lock has to exclude by holder and not by process.
        limits.writer_lock_wait_limit = 60ms;
        EXPECT_EQ(lock_native_vault_writer(vault_, store_, keychain_service, limits).error(), native_writer_busy_text);
    }
    // Released with the writer.
    EXPECT_TRUE(lock_native_vault_writer(vault_, store_, keychain_service));

    // A plain file in place of the vault folder cannot hold the metadata folder, so locking fails
    // before any waiting.
    zarn::test::write_file(folder_ / "plain-file", "");
    EXPECT_EQ(lock_native_vault_writer(folder_ / "plain-file", store_, keychain_service).error(),
        native_metadata_folder_unavailable_text);
}

TEST_F(NativeVault, KeychainOperationsGiveFixedTexts)
{
    auto writer = lock_writer();
    auto& keychain = writer.keychain();
    ASSERT_TRUE(keychain.set(id_n, R"({"password":"p"})"));
    // The user name is spelled out instead of built with native_user_name: a change to it would
    // leave entries already stored out of reach, and this line would fail.
    EXPECT_EQ(store_->stored(service(), "native_secret." + id_n), R"({"password":"p"})");

    // Success means the entry is known to be gone, not that this call removed it, so a clean-up
    // can be repeated after an interruption.
    EXPECT_TRUE(keychain.delete_confirmed(id_n));
    EXPECT_EQ(store_->entry_count(), 0u);
    EXPECT_TRUE(keychain.delete_confirmed(id_n)); // already gone: deleted

    // The delete fails; the delete passes but the read-back fails.
    store_->fail_call(0, CredentialStoreFake::Fault::CollectionLocked);
    EXPECT_EQ(keychain.delete_confirmed(id_n), std::unexpected(std::string(native_unavailable_text)));
    // Calls are counted from the next one: 0 is the delete and 1 the lookup that confirms it. A
    // failed lookup leaves the outcome open, hence a different text from a failed delete.
    store_->fail_call(1, CredentialStoreFake::Fault::DbusError);
    EXPECT_EQ(keychain.delete_confirmed(id_n), std::unexpected(std::string(native_delete_unconfirmed_text)));
    store_->fail_call(0, CredentialStoreFake::Fault::ServiceMissing);
    EXPECT_EQ(keychain.set(id_n, "{}"), std::unexpected(std::string(native_unavailable_text)));

    // A delete the store claims but the entry is still there.
    auto stubborn = std::make_shared<StubbornStore>();
    // Built directly on the store, without a writer, as only the keychain's own handling of
    // replies is under test.
    NativeKeychain stubborn_keychain(stubborn, service());
    ASSERT_TRUE(stubborn_keychain.set(id_n, R"({"password":"p"})"));
    EXPECT_EQ(stubborn_keychain.delete_confirmed(id_n), std::unexpected(std::string(native_delete_unconfirmed_text)));

    // A store's own error text never passes.
    NativeKeychain canary_keychain(std::make_shared<CanaryStore>(), service());
    EXPECT_EQ(canary_keychain.set(id_n, "{}"), std::unexpected(std::string(native_unavailable_text)));
    EXPECT_EQ(canary_keychain.delete_confirmed(id_n), std::unexpected(std::string(native_unavailable_text)));
}

TEST_F(NativeVault, PendingRecordReadsOnlyWhatItWrites)
{
    fs::path const path = folder_ / "pending.json";
    struct Row {
        char const* name;
        std::optional<std::string> content; // nullopt: no file
        std::expected<std::optional<NativePending>, std::string> expected;
    };
    auto const invalid = std::unexpected(std::string(native_pending_invalid_text));
    // Three results are kept apart: nullopt is settled, a record of two nulls is still pending,
    // and the rest are errors. A key left out reads as null, but a repeated one is refused, unlike
    // in an entry's values. The limit is 4096 bytes: "null" with 4092 spaces passes and with 4093
    // does not. The 5000 spaces fail on size, so the size is checked before the content.
    std::vector<Row> const rows {
        // Settled.
        { "no file", std::nullopt, std::nullopt },
        { "null", "null", std::nullopt },
        { "null in white space", " \n null\t", std::nullopt },
        { "null padded to the limit", "null" + std::string(4092, ' '), std::nullopt },
        // Pending.
        { "both null", R"({"created":null,"obsolete":null})", NativePending {} },
        { "created only", R"({"created":")" + id_n + R"("})", NativePending { id_n, std::nullopt } },
        { "both", R"({ "obsolete":")" + id_o + R"(", "created":")" + id_n + R"(" })", NativePending { id_n, id_o } },
        // Refused.
        { "an extra key", R"({"created":null,"obsolete":null,"note":null})", invalid },
        { "a repeated key", R"({"created":null,"created":null})", invalid },
        { "a number", R"({"created":1})", invalid },
        { "an array", "[]", invalid },
        { "empty", "", invalid },
        { "trailing text", "null null", invalid },
        { "an upper-case id", R"({"created":")" + std::string(32, 'A') + R"("})",
            std::unexpected(std::string(native_pending_ids_invalid_text)) },
        { "a short id", R"({"obsolete":"abc"})", std::unexpected(std::string(native_pending_ids_invalid_text)) },
        { "5000 bytes of white space", std::string(5000, ' '),
            std::unexpected(std::string(native_pending_too_large_text)) },
        { "one byte over", "null" + std::string(4093, ' '),
            std::unexpected(std::string(native_pending_too_large_text)) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts without a file, so a row with no content really tests absence wherever
        // it stands in the table.
        fs::remove(path);
        if (row.content)
            zarn::test::write_file(path, *row.content);
        EXPECT_EQ(read_native_pending(path), row.expected);
    }

    fs::remove(path);
    // A folder at the path can be opened but not read, while a path below a plain file cannot be
    // opened. Neither may count as settled, as a missing file does.
    fs::create_directory(path);
    EXPECT_EQ(read_native_pending(path), std::unexpected(std::string(native_pending_unreadable_text)));
    zarn::test::write_file(folder_ / "plain-file", "");
    EXPECT_EQ(read_native_pending(folder_ / "plain-file" / "pending.json"),
        std::unexpected(std::string(native_pending_unavailable_text)));
}

TEST_F(NativeVault, PendingRecordIsWrittenCompactAndPrivate)
{
    fs::path const path = folder_ / "pending.json";
    ASSERT_TRUE(write_native_pending(path, NativePending { id_n, std::nullopt }));
    // Both keys are written even when one is null, with no white space between them.
    EXPECT_EQ(zarn::test::read_file(path), R"({"created":")" + id_n + R"(","obsolete":null})");
    struct stat status { };
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(read_native_pending(path), PendingRead(NativePending { id_n, std::nullopt }));

    ASSERT_TRUE(write_native_pending(path, NativePending { std::nullopt, id_o }));
    EXPECT_EQ(zarn::test::read_file(path), R"({"created":null,"obsolete":")" + id_o + R"("})");
    ASSERT_TRUE(write_native_pending(path, std::nullopt));
    EXPECT_EQ(zarn::test::read_file(path), "null");

    // What would not read back is not written.
    EXPECT_EQ(write_native_pending(path, NativePending { "ABC", std::nullopt }),
        std::unexpected(std::string(native_pending_unencodable_text)));
    // The refusal comes before the file is touched, so the earlier settled record is still whole.
    EXPECT_EQ(zarn::test::read_file(path), "null");
    EXPECT_EQ(write_native_pending(folder_ / "missing" / "pending.json", std::nullopt),
        std::unexpected(std::string(native_pending_unsaved_text)));
}

// What a change interrupted after each of its steps leaves, and what the next clean-up makes of it:
// exactly the entries the saved catalog uses stay.
TEST_F(NativeVault, CleanupFinishesEveryInterruptedChange)
{
    struct Row {
        char const* interrupted_after;
        NativePending pending;
        std::vector<std::string> entries;
        std::vector<std::string> catalog_uses;
        std::vector<std::string> surviving;
    };
    // The catalog decides which id goes. With record {n, o}, a catalog still using o makes n the
    // leftover, and once it uses n, o is deleted. In the first row n was never stored, so deleting
    // an absent entry must count as done.
    std::vector<Row> const rows {
        { "store: writing the record", { id_n, id_o }, { id_o }, { id_o }, { id_o } },
        { "store: storing the new entry", { id_n, id_o }, { id_n, id_o }, { id_o }, { id_o } },
        { "store: saving the catalog", { id_n, id_o }, { id_n, id_o }, { id_n }, { id_n } },
        { "remove: writing the record", { std::nullopt, id_o }, { id_o }, { id_o }, { id_o } },
        { "remove: saving the catalog", { std::nullopt, id_o }, { id_o }, {}, {} },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.interrupted_after);
        // Replaced before lock_writer(), which hands store_ to the writer. The previous row's
        // writer went out of scope with its iteration, so the lock is free again.
        store_ = std::make_shared<CredentialStoreFake>();
        auto writer = lock_writer();
        for (auto const& id : row.entries)
            store_entry(id, R"({"password":"p"})");
        ASSERT_TRUE(write_native_pending(writer.pending_path(), row.pending));
        std::vector<std::string> locators;
        for (auto const& id : row.catalog_uses)
            locators.push_back(locator(id));
        // This id is neither in the record nor in the store; the clean-up has to pass over it
        // without failing.
        locators.push_back("native://" + std::string(32, 'e')); // another alias's entry

        ASSERT_TRUE(cleanup_native_vault(writer, locators));

        EXPECT_EQ(zarn::test::read_file(writer.pending_path()), "null");
        // The count together with the lookups below proves the exact set: nothing missing and
        // nothing extra left behind.
        EXPECT_EQ(store_->entry_count(), row.surviving.size());
        for (auto const& id : row.surviving)
            EXPECT_TRUE(store_->stored(service(), native_user_name(id))) << id;
    }
}

TEST_F(NativeVault, CleanupKeepsTheRecordUntilTheStoreConfirms)
{
    auto writer = lock_writer();

    // Nothing pending: nothing is asked or written.
    ASSERT_TRUE(cleanup_native_vault(writer, {}));
    // The clean-up does not create the file either; having no record already means settled.
    EXPECT_FALSE(fs::exists(writer.pending_path()));
    EXPECT_EQ(store_->call_count(), 0u);

    // A record of two nulls is settled without the store.
    ASSERT_TRUE(write_native_pending(writer.pending_path(), NativePending {}));
    ASSERT_TRUE(cleanup_native_vault(writer, {}));
    EXPECT_EQ(zarn::test::read_file(writer.pending_path()), "null");
    EXPECT_EQ(store_->call_count(), 0u);

    // A locked keyring: the record stays as it was.
    store_entry(id_n, R"({"password":"p"})");
    std::string const record = R"({"created":")" + id_n + R"(","obsolete":null})";
    // Written by hand so that the comparison after the failed clean-up is against known bytes.
    zarn::test::write_file(writer.pending_path(), record);
    store_->fail_always(CredentialStoreFake::Fault::CollectionLocked);
    EXPECT_EQ(cleanup_native_vault(writer, {}), std::unexpected(std::string(native_cleanup_pending_text)));
    // The record is the only trace of which entry is left over, so it must outlast the failure;
    // the same call then succeeds once the store answers.
    EXPECT_EQ(zarn::test::read_file(writer.pending_path()), record);
    store_->fail_always(std::nullopt);
    ASSERT_TRUE(cleanup_native_vault(writer, {}));
    EXPECT_EQ(store_->entry_count(), 0u);

    // A record that does not read stops the clean-up with its own text and is left for repair.
    zarn::test::write_file(writer.pending_path(), R"({"created":null,"extra":null})");
    // The text differs from that of a store failure, since trying again cannot help with a record
    // that does not parse.
    EXPECT_EQ(cleanup_native_vault(writer, {}), std::unexpected(std::string(native_pending_invalid_text)));
    EXPECT_EQ(zarn::test::read_file(writer.pending_path()), R"({"created":null,"extra":null})");
}

}
}
