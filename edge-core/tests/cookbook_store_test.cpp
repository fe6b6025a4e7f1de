/*
 * Pins how an execution's receipt.json is read, aged and written, how fingerprints and identity
 * hashes are built, and how the store's folders and admission lock behave. The fixture gives each
 * test a temporary folder, an execution folder without a receipt, default limits and a hand-set
 * clock. Tests put a file there and go through read(), or call the store's functions directly.
 * Failures are compared as exact code strings. Results are mostly compared as written JSON text,
 * so the order of members counts as well as their values.
 */
#include "edge-core/ws/cookbook/cookbook_store.h"

#include "common/crypto/sha256.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/time/clock_manual.h"
#include "edge-core/ws/cookbook/cookbook_request.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

#include "testing/temp_folder.h"

namespace zarn::edge::cookbook::test {
namespace {

namespace fs = std::filesystem;
using common::json::Value;
using namespace std::chrono_literals;

// Whole seconds, the unit of updated_at in receipts. The manual clock counts milliseconds, so the
// fixture multiplies this by 1000.
constexpr std::int64_t now_secs = 1'800'000'000;

// Takes the parsed value without a check, so it is meant for literals that are known to parse.
Value json(std::string_view text)
{
    return common::json::parse(text).value();
}

// Replaces any earlier content, so a test can write one receipt after another to the same path.
// The stream closes when the function returns, which puts the bytes in the file before the next
// read. Binary mode keeps them unchanged.
void write_text(fs::path const& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened gives an empty string, not a failure, so compare the result with
// text that is not empty.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The order of the members matters: execution is built from folder, so folder has to be declared
// first. The clock stands still at now_secs unless a test moves it, which makes ages exact.
class CookbookStore : public ::testing::Test {
protected:
    zarn::test::TempFolder folder;
    common::ManualClock clock { now_secs * 1000 };
    CookbookLimits limits;
    fs::path execution = folder.path() / "exec";

    // Creates the folder but no receipt, so a read() before the first write meets an existing
    // execution without its file.
    void SetUp() override { fs::create_directories(execution); }

    std::expected<Value, std::string> read() { return read_cookbook_receipt(execution, limits, clock); }
};

// A live state, running or preparing, turns into uncertain once updated_at lies more than 90
// seconds back. At 90 seconds the receipt is returned as stored; at 91 it gets the new state and
// the error process_interrupted. A time in the future counts as fresh.
TEST_F(CookbookStore, LiveReceiptsGoStaleAfterNinetySecondsOnlyInTheReading)
{
    struct Case {
        std::string label;
        std::string stored;
        std::string read;
    };
    // Used for the fractional case: 1800000000.5 is not old at all, so that receipt turns
    // uncertain because the number is not whole and not because of its age.
    std::string const at = std::to_string(now_secs);
    std::vector<Case> const cases {
        // the age limit, counted in whole seconds
        { "running, 90 s old", R"({"state":"running","updated_at":)" + std::to_string(now_secs - 90) + "}",
            R"({"state":"running","updated_at":)" + std::to_string(now_secs - 90) + "}" },
        { "running, 91 s old", R"({"state":"running","updated_at":)" + std::to_string(now_secs - 91) + "}",
            R"({"state":"uncertain","updated_at":)" + std::to_string(now_secs - 91)
                + R"(,"error":"process_interrupted"})" },
        { "preparing in the future", R"({"state":"preparing","updated_at":)" + std::to_string(now_secs + 500) + "}",
            R"({"state":"preparing","updated_at":)" + std::to_string(now_secs + 500) + "}" },
        // an age that cannot be told is as old as it gets
        { "preparing without updated_at", R"({"state":"preparing"})",
            R"({"state":"uncertain","error":"process_interrupted"})" },
        { "negative updated_at", R"({"state":"preparing","updated_at":-1})",
            R"({"state":"uncertain","updated_at":-1,"error":"process_interrupted"})" },
        { "fractional updated_at", R"({"state":"running","updated_at":)" + at + ".5}",
            R"({"state":"uncertain","updated_at":)" + at + R"(.5,"error":"process_interrupted"})" },
        // an existing error keeps its place
        { "error in the middle", R"({"state":"running","error":"x","updated_at":1,"steps":[]})",
            R"({"state":"uncertain","error":"process_interrupted","updated_at":1,"steps":[]})" },
        // terminal states and other shapes are returned as they are
        { "completed, any age", R"({"state":"completed","updated_at":1})", R"({"state":"completed","updated_at":1})" },
        { "state not a string", R"({"state":1,"updated_at":1})", R"({"state":1,"updated_at":1})" },
        { "not an object", R"([1,2])", R"([1,2])" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        write_text(execution / "receipt.json", test_case.stored);
        auto receipt = read();
        ASSERT_TRUE(receipt) << receipt.error();
        // Comparing text also checks where the error goes: it is added at the end if the receipt
        // had none, and replaced in its old place if it had one.
        EXPECT_EQ(common::json::write(*receipt), test_case.read);
        EXPECT_EQ(read_text(execution / "receipt.json"), test_case.stored) << "the file is never rewritten";
    }
}

// Two codes are kept apart: unknown_execution when the folder or the receipt is not there, and
// receipt_unavailable when something is at that path but cannot be used as a receipt.
TEST_F(CookbookStore, ReceiptsThatCannotBeReadAreToldFromMissingOnes)
{
    EXPECT_EQ(read_cookbook_receipt(folder.path() / "missing", limits, clock).error(), "unknown_execution");
    EXPECT_EQ(read().error(), "unknown_execution");

    // Cut off after the colon, so the file can be opened but its JSON does not parse.
    write_text(execution / "receipt.json", "{\"state\":");
    EXPECT_EQ(read().error(), "receipt_unavailable");

    // Each step has to clear the path first, because the next thing put there is of another kind:
    // a folder, a link, then a pipe.
    fs::remove(execution / "receipt.json");
    fs::create_directory(execution / "receipt.json");
    EXPECT_EQ(read().error(), "receipt_unavailable");

    fs::remove(execution / "receipt.json");
    // The link's target is a valid completed receipt, so only the link itself can be the reason
    // for the refusal.
    write_text(folder.path() / "elsewhere.json", R"({"state":"completed"})");
    fs::create_symlink(folder.path() / "elsewhere.json", execution / "receipt.json");
    EXPECT_EQ(read().error(), "receipt_unavailable");

    fs::remove(execution / "receipt.json");
    // A plain blocking open of a pipe for reading waits until a writer comes, and none does here.
    // A reader that opens the path without guarding against this would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo((execution / "receipt.json").c_str(), 0600), 0);
    EXPECT_EQ(read().error(), "receipt_unavailable");
}

TEST_F(CookbookStore, ReceiptSizeLimitIsFourMebibytes)
{
    // Builds a valid receipt of exactly the given size: 28 bytes of head, the padding, and 2
    // closing bytes. The size must be at least 30, or the unsigned subtraction wraps round.
    auto padded = [](std::size_t size) {
        std::string const head = R"({"state":"completed","pad":")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    // 4,194,304 bytes are still accepted. One byte more is refused, although the JSON is just as
    // valid.
    write_text(execution / "receipt.json", padded(4 * 1024 * 1024));
    EXPECT_TRUE(read());
    write_text(execution / "receipt.json", padded(4 * 1024 * 1024 + 1));
    EXPECT_EQ(read().error(), "receipt_unavailable");
}

TEST_F(CookbookStore, FingerprintIgnoresMemberOrderAndSeesEveryValue)
{
    // The members are out of order at each level, in the outer object, in answers and in the
    // object inside the array, so sorting only the top level would not give the expected text.
    Value const base = json(
        R"({"name":"demo","version":"1.0","archive_sha256":"aa","action":"install","answers":{"b":{"y":1,"x":[{"d":2,"c":1.5}]},"a":"z"},"digest":null})");
    // The hashed text is the sorted compact form, which stored receipts keep matching.
    EXPECT_EQ(cookbook_fingerprint(base),
        common::crypto::sha256_hex(
            R"({"action":"install","answers":{"a":"z","b":{"x":[{"c":1.5,"d":2}],"y":1}},"archive_sha256":"aa","digest":null,"name":"demo","version":"1.0"})"));
    // The same values with the members written in another order, nested ones included, must give
    // the same hash.
    EXPECT_EQ(
        cookbook_fingerprint(json(
            R"({"answers":{"a":"z","b":{"x":[{"c":1.5,"d":2}],"y":1}},"digest":null,"action":"install","version":"1.0","name":"demo","archive_sha256":"aa"})")),
        cookbook_fingerprint(base));
    // A null request is hashed as the text null and is not treated as an error.
    EXPECT_EQ(cookbook_fingerprint(Value(nullptr)), common::crypto::sha256_hex("null"));

    // Each entry changes one value: null to a string, a number deep inside an array, the case of
    // one letter, and a longer version text.
    std::vector<std::pair<std::string, Value>> const changes {
        { "/digest", Value("aa") },
        { "/answers/b/x/0/c", Value(2) },
        { "/answers/a", Value("Z") },
        { "/version", Value("1.0.0") },
    };
    for (auto const& [pointer, value] : changes) {
        SCOPED_TRACE(pointer);
        // Starts from a fresh copy each time, so every change is compared with base on its own and
        // none can hide behind another.
        Value changed = base;
        changed[Value::json_pointer(pointer)] = value;
        EXPECT_NE(cookbook_fingerprint(changed), cookbook_fingerprint(base));
    }
    // An array's order is part of the value.
    Value swapped = base;
    // Both arrays hold the same two elements in opposite order. Sorting applies to the members of
    // objects and must not reach the elements of arrays.
    swapped["answers"]["b"]["x"] = json(R"([{"d":2,"c":1.5},{"e":1}])");
    Value reordered = base;
    reordered["answers"]["b"]["x"] = json(R"([{"e":1},{"d":2,"c":1.5}])");
    EXPECT_NE(cookbook_fingerprint(swapped), cookbook_fingerprint(reordered));
}

TEST_F(CookbookStore, IdentityHashIsOverTheCompactIdentityText)
{
    // The quote in the device id shows that values are escaped as JSON before hashing. The members
    // stand in the order api_url, user_id, tenant_id, device_id, not sorted as in the fingerprint.
    KitIdentity const identity { "https://cloud.test/edge/api/", "user-1", "tenant_1", "dev\"ice" };
    EXPECT_EQ(cookbook_identity_hash(identity),
        common::crypto::sha256_hex(
            R"({"api_url":"https://cloud.test/edge/api/","user_id":"user-1","tenant_id":"tenant_1","device_id":"dev\"ice"})"));
}

TEST_F(CookbookStore, FoldersArePrivateAndLinksAreRefused)
{
    // The parent "data" does not exist yet either, so the call has to create the whole chain.
    fs::path const store = folder.path() / "data" / "cookbooks";
    ASSERT_TRUE(cookbook_ensure_dir(store));
    ASSERT_TRUE(cookbook_ensure_dir(store)) << "an existing folder is fine";
    struct stat status { };
    ASSERT_EQ(::stat(store.c_str(), &status), 0);
    // The mask leaves only the permission bits: the owner has full access, group and others have
    // none.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    fs::create_directory(folder.path() / "target");
    // The link leads to a proper folder, so a check that followed links would accept it.
    fs::create_directory_symlink(folder.path() / "target", folder.path() / "link");
    EXPECT_EQ(cookbook_ensure_dir(folder.path() / "link").error(), "storage_unavailable");
    write_text(folder.path() / "file", "");
    EXPECT_EQ(cookbook_ensure_dir(folder.path() / "file").error(), "storage_unavailable");
}

TEST_F(CookbookStore, AdmissionLockIsExclusiveAcrossOpens)
{
    // A short wait, because the second attempt below has to run through all of it before it
    // reports admission_busy.
    limits.admission_lock_wait = 60ms;
    auto first = cookbook_admission_lock(folder.path(), limits);
    ASSERT_TRUE(first) << first.error();
    // The first lock is still held, and by this same process, so the lock has to belong to one
    // opening of the file and not to the process.
    EXPECT_EQ(cookbook_admission_lock(folder.path(), limits).error(), "admission_busy");
    // Assigning an error destroys the lock held in first, which closes its file. The next attempt
    // succeeds only because of this.
    first = std::unexpected(std::string());
    EXPECT_TRUE(cookbook_admission_lock(folder.path(), limits)) << "closing the file releases the lock";
    // A folder that does not exist is a storage error and must not be mistaken for a busy lock.
    EXPECT_EQ(cookbook_admission_lock(folder.path() / "no" / "such", limits).error(), "storage_unavailable");
}

TEST_F(CookbookStore, FailedReceiptKeepsMemberPlacesAndIsWrittenCompactly)
{
    Value const preparing = new_preparing_receipt("exec-1", std::string(64, 'a'), 100);
    EXPECT_EQ(common::json::write(preparing),
        R"({"protocol":1,"execution_id":"exec-1","state":"preparing","fingerprint":")" + std::string(64, 'a')
            + R"(","updated_at":100,"steps":[]})");
    // The state and updated_at change where they stand, from 100 to 130, and the error is added
    // after steps. The fingerprint and the execution id are carried over from the preparing
    // receipt.
    auto failed = write_failed_receipt(execution, preparing, "checksum_mismatch", 130, limits);
    ASSERT_TRUE(failed) << failed.error();
    std::string const expected = R"({"protocol":1,"execution_id":"exec-1","state":"failed","fingerprint":")"
        + std::string(64, 'a') + R"(","updated_at":130,"steps":[],"error":"checksum_mismatch"})";
    EXPECT_EQ(common::json::write(*failed), expected);
    // The file holds the same bytes as the returned value, without a line end after them.
    EXPECT_EQ(read_text(execution / "receipt.json"), expected);
    struct stat status { };
    ASSERT_EQ(::stat((execution / "receipt.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A folder that cannot take the file: every try fails, the caller learns the code.
    limits.json_write_tries = 3;
    // Three tries with a millisecond between them keep this failing case short.
    limits.json_write_pause = 1ms;
    EXPECT_EQ(write_failed_receipt(folder.path() / "gone", preparing, "x", 1, limits).error(), "storage_unavailable");
}

TEST(CookbookClock, UnixSecondsAreWholeAndNeverBefore1970)
{
    // The 999 milliseconds are cut off and not rounded up, so the result stays at 1,700,000,000.
    common::ManualClock clock { 1'700'000'000'999 };
    EXPECT_EQ(unix_now_secs(clock), 1'700'000'000u);
    // Five seconds before 1970 gives 0, not a negative number or a wrapped unsigned one.
    clock.set_unix_ms(-5000);
    EXPECT_EQ(unix_now_secs(clock), 0u);
}

}
}
