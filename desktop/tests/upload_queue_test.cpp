#include "desktop/upload/upload_queue.h"

#include "common/files/atomic_write.h"
#include "common/json/json_value.h"
#include "desktop/tests/upload_test_support.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace zarn::desktop {
namespace {

using upload_test::sample_entry;
using upload_test::UploadWorld;
using zarn::test::read_file;
using zarn::test::write_file;

constexpr std::string_view full_entry_text = R"({
  "id": "rec-1",
  "wav_path": "/r/rec-1.wav",
  "created_at_ms": 1700000000000,
  "duration_secs": 12.0,
  "bytes": 64044,
  "detected_platform": "teams",
  "detected_title": "Weekly \"sync\"",
  "explicit_title": "Mine",
  "status": "uploaded",
  "attempts": 2,
  "last_error": "HTTP 503",
  "last_attempt_at_ms": 1700000000500,
  "uploaded_capture_id": "cap-9",
  "uploaded_at_ms": 1700000001000
})";

UploadEntry full_entry()
{
    UploadEntry entry = new_upload_entry(
        "rec-1", "/r/rec-1.wav", 1'700'000'000'000, 12.0, 64'044, "teams", "Weekly \"sync\"", "Mine");
    entry.status = UploadStatus::Uploaded;
    entry.attempts = 2;
    entry.last_error = "HTTP 503";
    entry.last_attempt_at_ms = 1'700'000'000'500;
    entry.uploaded_capture_id = "cap-9";
    entry.uploaded_at_ms = 1'700'000'001'000;
    return entry;
}

// ---- The manifest's bytes ----

TEST(UploadQueueManifest, EncodesThePrettyFormByteForByte)
{
    EXPECT_EQ(encode_upload_manifest(Manifest {}), "{\n  \"version\": 1,\n  \"entries\": []\n}");

    UploadEntry fresh = new_upload_entry("rec-2", "/r/rec-2.wav", 5, 0.1, 44, std::nullopt, std::nullopt, std::nullopt);
    std::string const expected = std::string("{\n  \"version\": 3,\n  \"entries\": [\n")
        + "    {\n"
          "      \"id\": \"rec-1\",\n"
          "      \"wav_path\": \"/r/rec-1.wav\",\n"
          "      \"created_at_ms\": 1700000000000,\n"
          "      \"duration_secs\": 12.0,\n"
          "      \"bytes\": 64044,\n"
          "      \"detected_platform\": \"teams\",\n"
          "      \"detected_title\": \"Weekly \\\"sync\\\"\",\n"
          "      \"explicit_title\": \"Mine\",\n"
          "      \"status\": \"uploaded\",\n"
          "      \"attempts\": 2,\n"
          "      \"last_error\": \"HTTP 503\",\n"
          "      \"last_attempt_at_ms\": 1700000000500,\n"
          "      \"uploaded_capture_id\": \"cap-9\",\n"
          "      \"uploaded_at_ms\": 1700000001000\n"
          "    },\n"
          "    {\n"
          "      \"id\": \"rec-2\",\n"
          "      \"wav_path\": \"/r/rec-2.wav\",\n"
          "      \"created_at_ms\": 5,\n"
          "      \"duration_secs\": 0.1,\n"
          "      \"bytes\": 44,\n"
          "      \"detected_platform\": null,\n"
          "      \"detected_title\": null,\n"
          "      \"explicit_title\": null,\n"
          "      \"status\": \"pending\",\n"
          "      \"attempts\": 0,\n"
          "      \"last_error\": null,\n"
          "      \"last_attempt_at_ms\": null,\n"
          "      \"uploaded_capture_id\": null,\n"
          "      \"uploaded_at_ms\": null\n"
          "    }\n"
          "  ]\n"
          "}";
    EXPECT_EQ(encode_upload_manifest(Manifest { .version = 3, .entries = { full_entry(), fresh } }), expected);
}

TEST(UploadQueueManifest, ReadsBackWhatItWrites)
{
    Manifest const manifest { .version = 7, .entries = { full_entry(), sample_entry("rec-3") } };
    auto loaded = load_upload_manifest(encode_upload_manifest(manifest));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, manifest);
}

TEST(UploadQueueManifest, ANonFiniteDurationIsWrittenAsNullAndStillReadsBack)
{
    UploadEntry entry = sample_entry("rec-nan");
    entry.duration_secs = std::numeric_limits<double>::infinity();
    std::string const text = encode_upload_manifest(Manifest { .entries = { entry } });
    EXPECT_NE(text.find("\"duration_secs\": null,"), std::string::npos);
    auto loaded = load_upload_manifest(text);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->entries.size(), 1u);
    EXPECT_TRUE(std::isnan(loaded->entries[0].duration_secs));
}

// One entry in a manifest, with a member replaced or removed.
std::string manifest_with_entry(std::string_view entry_members)
{
    return std::string(R"({"version":1,"entries":[{)") + std::string(entry_members) + "}]}";
}

constexpr std::string_view required_members
    = R"("id":"a","wav_path":"/a.wav","created_at_ms":10,"duration_secs":1.5,"bytes":4,"status":"pending","attempts":0)";

TEST(UploadQueueManifest, ReadsLenientlyWhereTheFormatAllows)
{
    // Missing optional members are absent, extra members skipped, integers are durations, a
    // loaded version stays.
    auto loaded = load_upload_manifest(std::string(R"({"extra":true,"version":7,"entries":[{)")
        + R"("id":"a","wav_path":"/a.wav","created_at_ms":10,"duration_secs":3,"bytes":4,"status":"pending",)"
        + R"("attempts":1,"colour":"red","uploaded_at_ms":null}]})");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->version, 7u);
    ASSERT_EQ(loaded->entries.size(), 1u);
    UploadEntry const& entry = loaded->entries[0];
    EXPECT_EQ(entry.duration_secs, 3.0);
    EXPECT_EQ(entry.attempts, 1u);
    EXPECT_FALSE(entry.explicit_title);
    EXPECT_FALSE(entry.last_error);
    EXPECT_FALSE(entry.uploaded_at_ms);
    EXPECT_EQ(encode_upload_manifest(*loaded).find("colour"), std::string::npos);
    EXPECT_NE(encode_upload_manifest(*loaded).find("\"explicit_title\": null"), std::string::npos);

    auto largest = load_upload_manifest(R"({"version":4294967295,"entries":[]})");
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->version, 4294967295u);
}

TEST(UploadQueueManifest, RefusesAManifestWithOneBadValue)
{
    struct Case {
        std::string name;
        std::string text;
        std::string error_part;
    };
    std::string const required(required_members);
    std::vector<Case> const cases {
        { "not json", "{\"version\":1,", "line 1" },
        { "no entries", R"({"version":1})", "missing field `entries`" },
        { "negative version", R"({"version":-1,"entries":[]})", "expected u32" },
        { "version beyond 32 bits", R"({"version":4294967296,"entries":[]})", "expected u32" },
        { "status done",
            manifest_with_entry(
                R"("id":"a","wav_path":"/a.wav","created_at_ms":10,"duration_secs":1,"bytes":4,"status":"done","attempts":0)"),
            "unknown variant `done`" },
        { "no attempts",
            manifest_with_entry(
                R"("id":"a","wav_path":"/a.wav","created_at_ms":10,"duration_secs":1,"bytes":4,"status":"pending")"),
            "missing field `attempts`" },
        { "null id",
            manifest_with_entry(
                R"("id":null,"wav_path":"/a.wav","created_at_ms":10,"duration_secs":1,"bytes":4,"status":"pending","attempts":0)"),
            "invalid type: null, expected a string" },
        { "duplicate key", manifest_with_entry(required + R"(,"bytes":5)"), "duplicate field `bytes`" },
        { "signed time",
            manifest_with_entry(
                R"("id":"a","wav_path":"/a.wav","created_at_ms":-10,"duration_secs":1,"bytes":4,"status":"pending","attempts":0)"),
            "expected u128" },
        { "fractional time",
            manifest_with_entry(
                R"("id":"a","wav_path":"/a.wav","created_at_ms":10.5,"duration_secs":1,"bytes":4,"status":"pending","attempts":0)"),
            "expected u128" },
        { "exponent time", manifest_with_entry(required + R"(,"uploaded_at_ms":1e3)"), "expected u128" },
        { "time beyond 64 bits", manifest_with_entry(required + R"(,"last_attempt_at_ms":18446744073709551616)"),
            "expected u128" },
        { "leading zero", manifest_with_entry(required + R"(,"uploaded_at_ms":01)"), "" },
        { "null required time",
            manifest_with_entry(
                R"("id":"a","wav_path":"/a.wav","created_at_ms":null,"duration_secs":1,"bytes":4,"status":"pending","attempts":0)"),
            "invalid type: null" },
        { "string title", manifest_with_entry(required + R"(,"detected_title":5)"), "expected a string" },
    };
    for (auto const& each : cases) {
        auto loaded = load_upload_manifest(each.text);
        ASSERT_FALSE(loaded) << each.name;
        EXPECT_NE(loaded.error().find(each.error_part), std::string::npos) << each.name << ": " << loaded.error();
    }
}

TEST(UploadQueueManifest, SyntaxErrorsNameLineAndColumn)
{
    auto loaded = load_upload_manifest("{\n  \"version\": 1,\n  \"entries\": [,]\n}");
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("at line 3 column"), std::string::npos) << loaded.error();
}

TEST(UploadQueueManifest, FaultsOfTheContentNameTheirLineAndColumn)
{
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    std::string const entry_without_path = R"({
  "version": 1,
  "entries": [
    {
      "id": "a",
      "created_at_ms": 10,
      "duration_secs": 1.0,
      "bytes": 4,
      "status": "pending",
      "attempts": 0
    }
  ]
})";
    std::string const bad_entry
        = R"({"id":5,"wav_path":"/b.wav","created_at_ms":10,"duration_secs":1,"bytes":4,"status":"pending","attempts":0})";
    std::string const second_entry_bad
        = "{\"version\": 1, \"entries\": [\n{" + std::string(required_members) + "},\n" + bad_entry + "\n]}";
    std::vector<Case> const cases {
        { "entry without a path", entry_without_path, "missing field `wav_path` at line 11 column 5" },
        // The column of the record's closing brace.
        { "second entry", second_entry_bad,
            "invalid type: integer `5`, expected a string at line 3 column " + std::to_string(bad_entry.size()) },
        { "no entries", R"({"version":1})", "missing field `entries` at line 1 column 13" },
        { "negative version", "{\"version\":-1,\n\"entries\":[]}",
            "invalid value: integer `-1`, expected u32 at line 1 column 13" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        auto const loaded = load_upload_manifest(each.text);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), each.error);
    }
}

// ---- Start-up ----

TEST(UploadQueueInit, WithoutAManifestStartsEmptyAndThePurgeWritesIt)
{
    UploadWorld world;
    world.init();
    ASSERT_TRUE(world.queue->is_installed());
    ASSERT_NE(world.queue->manifest_path(), nullptr);
    EXPECT_EQ(*world.queue->manifest_path(), world.manifest_path());
    EXPECT_EQ(read_file(world.manifest_path()), "{\n  \"version\": 1,\n  \"entries\": []\n}");
    ASSERT_NE(world.journal->path(), nullptr);
    EXPECT_EQ(*world.journal->path(), world.journal_path());
    EXPECT_FALSE(std::filesystem::exists(world.journal_path()));
}

TEST(UploadQueueInit, KeepsALoadedManifestAndPurgesOldUploads)
{
    UploadWorld world;
    std::filesystem::create_directories(world.local());
    UploadEntry old_upload = full_entry();
    old_upload.id = "old";
    old_upload.wav_path = world.make_wav("old.wav");
    old_upload.uploaded_at_ms = common::ManualClock::default_start_unix_ms - 8 * 86'400'000LL;
    UploadEntry recent = full_entry();
    recent.id = "recent";
    recent.uploaded_at_ms = common::ManualClock::default_start_unix_ms - 6 * 86'400'000LL;
    write_file(world.manifest_path(),
        encode_upload_manifest(Manifest { .version = 9, .entries = { old_upload, recent, sample_entry("pending") } }));

    world.init();
    auto guard = lock_upload_queue(*world.queue);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(guard->manifest().version, 9u);
    ASSERT_EQ(guard->manifest().entries.size(), 2u);
    EXPECT_EQ(guard->manifest().entries[0].id, "recent");
    EXPECT_EQ(guard->manifest().entries[1].id, "pending");
    EXPECT_FALSE(std::filesystem::exists(old_upload.wav_path));
    EXPECT_EQ(read_file(world.manifest_path()), encode_upload_manifest(guard->manifest()));
}

TEST(UploadQueueInit, MovesAnUnparsableManifestAsideAndStartsFresh)
{
    UploadWorld world;
    std::filesystem::create_directories(world.local());
    write_file(world.manifest_path(), "not json at all");
    world.init();

    auto aside = world.local() / ("upload_queue.corrupt-" + std::to_string(common::ManualClock::default_start_unix_ms));
    EXPECT_EQ(read_file(aside), "not json at all");
    ASSERT_TRUE(world.queue->is_installed());
    EXPECT_EQ(read_file(world.manifest_path()), encode_upload_manifest(Manifest {}));
}

TEST(UploadQueueInit, MovesAnUnreadableManifestAsideInsteadOfOverwritingIt)
{
    // A folder in the manifest's place opens but cannot be read (EISDIR).
    UploadWorld world;
    std::filesystem::create_directories(world.manifest_path());
    write_file(world.manifest_path() / "keep.txt", "precious");
    world.init();

    auto aside = world.local() / ("upload_queue.corrupt-" + std::to_string(common::ManualClock::default_start_unix_ms));
    EXPECT_EQ(read_file(aside / "keep.txt"), "precious");
    ASSERT_TRUE(world.queue->is_installed());
    EXPECT_EQ(read_file(world.manifest_path()), encode_upload_manifest(Manifest {}));
}

TEST(UploadQueueInit, AManifestThatCannotBeMovedAsideIsLeftAloneAndTheQueueStaysUninstalled)
{
    UploadWorld world;
    std::filesystem::create_directories(world.local());
    write_file(world.manifest_path(), "{\"version\":1,\"entries\":[{\"id\":");
    // The corrupt name is taken by a non-empty folder, so the rename fails.
    auto aside = world.local() / ("upload_queue.corrupt-" + std::to_string(common::ManualClock::default_start_unix_ms));
    std::filesystem::create_directories(aside);
    write_file(aside / "x", "x");

    world.init();
    EXPECT_FALSE(world.queue->is_installed());
    EXPECT_EQ(read_file(world.manifest_path()), "{\"version\":1,\"entries\":[{\"id\":");
    auto added = enqueue_upload(*world.queue, sample_entry("rec"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "upload_queue not initialised");
    EXPECT_EQ(read_file(world.manifest_path()), "{\"version\":1,\"entries\":[{\"id\":");
}

TEST(UploadQueueInit, WithoutALocalFolderNothingIsInstalled)
{
    UploadWorld world;
    write_file(world.temp / "state", "a file where the folder should be");
    world.init();
    EXPECT_FALSE(world.queue->is_installed());
    EXPECT_EQ(world.queue->manifest_path(), nullptr);
    EXPECT_EQ(world.journal->path(), nullptr);

    EXPECT_EQ(enqueue_upload(*world.queue, sample_entry("a")).error(), "upload_queue not initialised");
    EXPECT_EQ(purge_upload_queue(*world.queue, 7).error(), "upload_queue not initialised");
    EXPECT_EQ(save_upload_manifest(*world.queue, Manifest {}).error(), "upload_queue not initialised");
}

TEST(UploadQueueInit, ASecondInstallKeepsTheFirst)
{
    UploadWorld world;
    world.init();
    ASSERT_TRUE(enqueue_upload(*world.queue, sample_entry("first")));
    world.queue->install_manifest(Manifest { .version = 2, .entries = {} });
    world.queue->install_manifest_path(world.temp / "elsewhere.json");
    world.journal->install_path(world.temp / "elsewhere.jsonl");

    auto guard = lock_upload_queue(*world.queue);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->manifest().version, 1u);
    EXPECT_EQ(guard->manifest().entries.size(), 1u);
    EXPECT_EQ(*world.queue->manifest_path(), world.manifest_path());
    EXPECT_EQ(*world.journal->path(), world.journal_path());
}

TEST(UploadQueueInit, AnEntryWhosePathIsNotUtf8SurvivesARestart)
{
    // A home folder whose name is not UTF-8 (Latin-1 "café") puts such bytes into the path.
    UploadWorld world;
    world.init();
    ASSERT_TRUE(enqueue_upload(*world.queue, sample_entry("latin", "/home/caf\xE9/rec.wav")));
    ASSERT_TRUE(enqueue_upload(*world.queue, sample_entry("plain")));

    auto journal = std::make_shared<UploadJournal>();
    UploadQueue restarted(world.clock, journal);
    init_upload_queue(restarted, world.folders());
    init_upload_journal(*journal, world.folders());
    EXPECT_FALSE(std::filesystem::exists(
        world.local() / ("upload_queue.corrupt-" + std::to_string(common::ManualClock::default_start_unix_ms))));
    auto guard = lock_upload_queue(restarted);
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_EQ(guard->manifest().entries.size(), 2u);
    EXPECT_EQ(guard->manifest().entries[0].id, "latin");
    EXPECT_EQ(guard->manifest().entries[0].wav_path, "/home/caf\xEF\xBF\xBD/rec.wav");
    EXPECT_EQ(guard->manifest().entries[1].id, "plain");
}

// ---- Changes ----

TEST(UploadQueueEnqueue, AppendsOrReplacesInPlaceAndJournalsEachTime)
{
    UploadWorld world;
    world.init();
    ASSERT_TRUE(enqueue_upload(*world.queue, sample_entry("a")));
    ASSERT_TRUE(enqueue_upload(*world.queue, sample_entry("b")));
    UploadEntry again = sample_entry("a", "/recordings/again.wav");
    again.explicit_title = "Renamed";
    ASSERT_TRUE(enqueue_upload(*world.queue, again));

    auto loaded = load_upload_manifest(read_file(world.manifest_path()));
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->entries.size(), 2u);
    EXPECT_EQ(loaded->entries[0], again);
    EXPECT_EQ(loaded->entries[1].id, "b");

    auto lines = world.journal_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
        R"({"ts_ms":1704067200000,"id":"a","event":"enqueued","attempt":null,"error":null,"capture_id":null,"title":"Weekly sync","bytes":64044,"duration_secs":12.5})");
    EXPECT_EQ(lines[2],
        R"({"ts_ms":1704067200000,"id":"a","event":"enqueued","attempt":null,"error":null,"capture_id":null,"title":"Renamed","bytes":64044,"duration_secs":12.5})");
}

TEST(UploadQueueEnqueue, AFailedSaveKeepsTheChangeInMemoryAndTheOldFile)
{
    UploadWorld world;
    world.init();
    std::string const before = read_file(world.manifest_path());
    // The temporary file's name is taken by a non-empty folder: the save cannot create it.
    auto temporary = common::files::atomic_write_temporary_path(world.manifest_path());
    std::filesystem::create_directories(temporary / "blocker");

    auto added = enqueue_upload(*world.queue, sample_entry("a"));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with("write manifest: ")) << added.error();
    EXPECT_EQ(read_file(world.manifest_path()), before);
    EXPECT_EQ(lock_upload_queue(*world.queue)->manifest().entries.size(), 1u);
    EXPECT_EQ(world.journal_lines().size(), 1u);
}

TEST(UploadQueueSave, NamesTheStepThatFailed)
{
    using common::files::AtomicWriteStep;
    struct Case {
        AtomicWriteStep step;
        std::string expected;
    };
    std::vector<Case> const cases {
        { AtomicWriteStep::Create, "write manifest: No space left on device (os error 28)" },
        { AtomicWriteStep::Write, "write manifest: No space left on device (os error 28)" },
        { AtomicWriteStep::Sync, "sync manifest: No space left on device (os error 28)" },
        { AtomicWriteStep::Rename, "commit manifest: No space left on device (os error 28)" },
    };
    UploadWorld world;
    world.init();
    std::string const before = read_file(world.manifest_path());
    for (auto const& each : cases) {
        common::files::AtomicWriteFaults faults;
        faults.fail_with = [&each](AtomicWriteStep step) { return step == each.step ? ENOSPC : 0; };
        auto saved = save_upload_manifest(*world.queue, Manifest { .entries = { sample_entry("x") } }, &faults);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), each.expected);
        EXPECT_EQ(read_file(world.manifest_path()), before);
    }
}

// ---- Purge ----

TEST(UploadQueuePurge, RemovesOnlyUploadsStrictlyBeforeTheCutoff)
{
    UploadWorld world;
    world.init();
    std::int64_t const now = common::ManualClock::default_start_unix_ms;
    std::int64_t const cutoff = now - 7 * 86'400'000LL;
    auto uploaded_at = [&](std::string id, std::optional<std::int64_t> at, std::string wav) {
        UploadEntry entry = sample_entry(std::move(id), std::move(wav));
        entry.status = UploadStatus::Uploaded;
        if (at)
            entry.uploaded_at_ms = static_cast<UnixMillis>(*at);
        return entry;
    };
    std::string const before_wav = world.make_wav("before.wav");
    std::string const at_wav = world.make_wav("at.wav");
    UploadEntry old_pending = sample_entry("old-pending", world.make_wav("pending.wav"));
    old_pending.created_at_ms = 1;
    for (auto const& entry : { uploaded_at("before", cutoff - 1, before_wav), uploaded_at("at", cutoff, at_wav),
             old_pending, uploaded_at("no-time", std::nullopt, "/nowhere.wav"),
             uploaded_at("gone", 1, (world.temp / "missing.wav").string()) })
        ASSERT_TRUE(enqueue_upload(*world.queue, entry));

    auto removed = purge_upload_queue(*world.queue, 7);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, (std::vector<std::string> { "before", "gone" }));
    EXPECT_FALSE(std::filesystem::exists(before_wav));
    EXPECT_TRUE(std::filesystem::exists(at_wav));
    auto loaded = load_upload_manifest(read_file(world.manifest_path()));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->entries.size(), 3u);
    EXPECT_EQ(loaded->entries[0].id, "at");
    EXPECT_EQ(loaded->entries[1].id, "old-pending");
    EXPECT_EQ(loaded->entries[2].id, "no-time");
    // Purging records nothing in the journal.
    EXPECT_EQ(world.journal_lines().size(), 5u);

    // Zero days: everything uploaded before now; a cutoff before 1970 removes nothing.
    auto none = purge_upload_queue(*world.queue, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto all = purge_upload_queue(*world.queue, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string> { "at" }));
}

// ---- The lock ----

TEST(UploadQueueLock, AHolderThatThrowsPoisonsTheQueue)
{
    UploadWorld world;
    world.init();
    try {
        auto guard = lock_upload_queue(*world.queue);
        ASSERT_TRUE(guard);
        guard->manifest().entries.push_back(sample_entry("half-done"));
        throw std::runtime_error("failed while holding");
    } catch (std::runtime_error const&) {
    }
    auto raw = world.queue->lock();
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->poisoned());
    raw.reset();
    EXPECT_EQ(lock_upload_queue(*world.queue).error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(enqueue_upload(*world.queue, sample_entry("a")).error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(purge_upload_queue(*world.queue, 7).error(), "poisoned lock: another task failed inside");
}

// ---- Crash safety ----

TEST(UploadQueueCrash, AWriterKilledMidSaveNeverLeavesAPartialManifest)
{
    UploadWorld world;
    world.init();
    Manifest small { .entries = { sample_entry("small") } };
    Manifest large;
    for (int index = 0; index < 200; ++index)
        large.entries.push_back(sample_entry("large-" + std::to_string(index)));
    ASSERT_TRUE(save_upload_manifest(*world.queue, small));

    // The file's identity and modification time: changes with every save.
    auto inode = [&world] {
        struct stat info { };
        if (::stat(world.manifest_path().c_str(), &info) != 0)
            return std::tuple<ino_t, std::int64_t, std::int64_t> {};
        return std::tuple<ino_t, std::int64_t, std::int64_t> { info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec };
    };
    for (int round = 0; round < 15; ++round) {
        auto const before = inode();
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (std::uint64_t index = 0;; ++index)
                (void)save_upload_manifest(*world.queue, index % 2 == 0 ? large : small);
        }
        // Once the file changes the child is saving in its loop; the kill then lands at a varying
        // point of a later save.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inode() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        bool const saving = inode() != before;
        std::this_thread::sleep_for(std::chrono::microseconds(137 * round % 1500));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(saving) << "round " << round << ": the child never saved";

        auto loaded = load_upload_manifest(read_file(world.manifest_path()));
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
        EXPECT_TRUE(*loaded == small || *loaded == large) << "round " << round;
    }
}

}
}
