#include "desktop/upload/upload_journal.h"

#include "desktop/tests/upload_test_support.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace zarn::desktop {
namespace {

using upload_test::sample_entry;
using upload_test::UploadWorld;
using zarn::test::read_file;
using zarn::test::write_file;

JournalEvent event_at(UnixMillis ts, std::string id, JournalEventKind kind = JournalEventKind::Enqueued)
{
    JournalEvent event;
    event.ts_ms = ts;
    event.id = std::move(id);
    event.event = kind;
    return event;
}

TEST(UploadJournalLine, WritesAllNineMembersInOrder)
{
    JournalEvent failed = event_at(1704067200000, "rec-1", JournalEventKind::AttemptFailed);
    failed.attempt = 1;
    failed.error = "HTTP \"503\"\n";
    failed.title = "Sync";
    failed.bytes = 64044;
    failed.duration_secs = 12.0;
    JournalEvent uploaded = event_at(0, "r", JournalEventKind::Uploaded);
    uploaded.capture_id = "cap";
    uploaded.duration_secs = 0.1;
    JournalEvent retry = event_at(std::numeric_limits<UnixMillis>::max(), "r", JournalEventKind::ManualRetry);
    retry.duration_secs = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        JournalEvent event;
        std::string line;
    };
    std::vector<Case> const cases {
        { failed,
            R"({"ts_ms":1704067200000,"id":"rec-1","event":"attempt_failed","attempt":1,"error":"HTTP \"503\"\n","capture_id":null,"title":"Sync","bytes":64044,"duration_secs":12.0})" },
        { uploaded,
            R"({"ts_ms":0,"id":"r","event":"uploaded","attempt":null,"error":null,"capture_id":"cap","title":null,"bytes":null,"duration_secs":0.1})" },
        { retry,
            R"({"ts_ms":18446744073709551615,"id":"r","event":"manual_retry","attempt":null,"error":null,"capture_id":null,"title":null,"bytes":null,"duration_secs":null})" },
        { event_at(5, "é"),
            R"({"ts_ms":5,"id":"é","event":"enqueued","attempt":null,"error":null,"capture_id":null,"title":null,"bytes":null,"duration_secs":null})" },
    };
    for (auto const& each : cases) {
        EXPECT_EQ(serialize_journal_event(each.event), each.line);
        auto parsed = parse_journal_event(each.line);
        ASSERT_TRUE(parsed) << parsed.error();
        if (each.event.duration_secs && std::isnan(*each.event.duration_secs))
            EXPECT_FALSE(parsed->duration_secs);
        else
            EXPECT_EQ(*parsed, each.event);
    }
    EXPECT_EQ(journal_event_kind_name(JournalEventKind::Removed), "removed");
}

TEST(UploadJournalLine, TakesTheTitleAndSizesOfTheEntry)
{
    common::ManualClock clock(42);
    UploadEntry entry = sample_entry("rec");
    JournalEvent detected = journal_event_for_entry(clock, JournalEventKind::Removed, entry);
    JournalEvent expected = event_at(42, "rec", JournalEventKind::Removed);
    expected.title = "Weekly sync";
    expected.bytes = 64044;
    expected.duration_secs = 12.5;
    EXPECT_EQ(detected, expected);
    entry.explicit_title = "";
    EXPECT_EQ(journal_event_for_entry(clock, JournalEventKind::Removed, entry).title, "");
    entry.explicit_title.reset();
    entry.detected_title.reset();
    EXPECT_FALSE(journal_event_for_entry(clock, JournalEventKind::Removed, entry).title);
}

TEST(UploadJournalList, WithoutAPathOrAFile)
{
    UploadJournal journal;
    EXPECT_EQ(upload_journal_list_task(journal, std::nullopt).error(), "upload journal not initialised");
    append_upload_journal(journal, event_at(1, "dropped"));

    UploadWorld world;
    world.init();
    auto listed = upload_journal_list_task(*world.journal, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
    append_upload_journal(*world.journal, event_at(1, "first"));
    EXPECT_EQ(world.journal_lines().size(), 1u);
}

TEST(UploadJournalList, KeepsTheNewestUpToTheLimitNewestFirst)
{
    UploadWorld world;
    world.init();
    for (UnixMillis index = 0; index < 250; ++index)
        append_upload_journal(*world.journal, event_at(index, "rec-" + std::to_string(index)));

    struct Case {
        std::optional<std::size_t> limit;
        std::size_t count;
    };
    for (auto const& each : { Case { std::nullopt, 100 }, Case { 0, 0 }, Case { 1, 1 }, Case { 1000, 250 } }) {
        auto listed = upload_journal_list_task(*world.journal, each.limit);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), each.count);
        for (std::size_t index = 0; index < listed->size(); ++index)
            EXPECT_EQ((*listed)[index].ts_ms, 249 - index);
    }
}

TEST(UploadJournalList, SkipsLinesThatDoNotReadAndKeepsTheirNeighbours)
{
    UploadWorld world;
    world.init();
    std::string const good_a = serialize_journal_event(event_at(1, "a"));
    std::string const good_b = serialize_journal_event(event_at(2, "b"));
    std::string const good_c = R"(  {"ts_ms":3,"id":"c","event":"removed","extra":[1]}  )";
    std::string const text = good_a + "\r\n" + "\n" + "{}\n" + R"({"ts_ms":9,"id":"x","event":"paused"})" + "\n"
        + good_b + "x\n" + R"({"ts_ms":9,"id":"x","id":"y","event":"removed"})" + "\n"
        + R"({"ts_ms":-9,"id":"x","event":"removed"})" + "\n" + R"({"ts_ms":9.5,"id":"x","event":"removed"})" + "\n"
        + R"({"id":"x","event":"removed"})" + "\n" + R"({"ts_ms":9,"id":"x","event":"removed","attempt":-1})" + "\n"
        + good_b + "\r\n" + good_c; // no final line feed
    std::filesystem::create_directories(world.local());
    write_file(world.journal_path(), text);

    auto listed = upload_journal_list_task(*world.journal, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, "c");
    EXPECT_EQ((*listed)[0].event, JournalEventKind::Removed);
    EXPECT_FALSE((*listed)[0].title);
    EXPECT_FALSE((*listed)[0].bytes);
    EXPECT_EQ((*listed)[1].id, "b");
    EXPECT_EQ((*listed)[2].id, "a");
}

TEST(UploadJournalList, ABadByteAnywhereFailsTheWholeListing)
{
    UploadWorld world;
    world.init();
    std::filesystem::create_directories(world.local());
    write_file(world.journal_path(), serialize_journal_event(event_at(1, "a")) + "\n\xff\n");
    auto const bad_byte = upload_journal_list_task(*world.journal, std::nullopt);
    ASSERT_FALSE(bad_byte) << "a journal with a bad byte was listed";
    EXPECT_EQ(bad_byte.error(), "read journal: stream did not contain valid UTF-8");

    std::filesystem::remove(world.journal_path());
    std::filesystem::create_directories(world.journal_path());
    auto const folder = upload_journal_list_task(*world.journal, std::nullopt);
    ASSERT_FALSE(folder) << "a folder in the journal's place was listed";
    EXPECT_EQ(folder.error(), "read journal: Is a directory (os error 21)");
}

TEST(UploadJournalAppend, AnAppendAfterATornLineStartsOnALineOfItsOwn)
{
    UploadWorld world;
    world.init();
    std::filesystem::create_directories(world.local());
    // An append that stopped mid-line (a crash, a full disk) left half an event behind.
    std::string const whole = serialize_journal_event(event_at(1, "a"));
    std::string const torn = serialize_journal_event(event_at(2, "torn")).substr(0, 20);
    write_file(world.journal_path(), whole + "\n" + torn);

    append_upload_journal(*world.journal, event_at(3, "b"));
    append_upload_journal(*world.journal, event_at(4, "c"));

    EXPECT_EQ(read_file(world.journal_path()),
        whole + "\n" + torn + "\n" + serialize_journal_event(event_at(3, "b")) + "\n"
            + serialize_journal_event(event_at(4, "c")) + "\n");
    auto const listed = upload_journal_list_task(*world.journal, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, "c");
    EXPECT_EQ((*listed)[1].id, "b");
    EXPECT_EQ((*listed)[2].id, "a");
}

TEST(UploadJournalAppend, AFailureIsOnlyLogged)
{
    UploadJournal journal;
    zarn::test::TempFolder temp("zarn-upload-journal");
    journal.install_path(temp / "missing-folder" / "upload_journal.jsonl");
    append_upload_journal(journal, event_at(1, "a"));
    EXPECT_FALSE(std::filesystem::exists(temp / "missing-folder"));
}

TEST(UploadJournalAppend, ConcurrentAppendsNeverInterleave)
{
    UploadWorld world;
    world.init();
    constexpr int writers = 8;
    constexpr int per_writer = 150;
    // Lines longer than a pipe buffer's atomic size, so a split write would show.
    std::string const long_error(6000, 'e');
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([&, writer] {
            for (int index = 0; index < per_writer; ++index) {
                JournalEvent event = event_at(
                    static_cast<UnixMillis>(index), "w" + std::to_string(writer), JournalEventKind::AttemptFailed);
                event.error = long_error;
                append_upload_journal(*world.journal, event);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto lines = world.journal_lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * per_writer));
    for (auto const& line : lines) {
        auto parsed = parse_journal_event(line);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->error, long_error);
    }
}

}
}
