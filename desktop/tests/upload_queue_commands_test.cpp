#include "desktop/upload/upload_queue_commands.h"

#include "common/async/runtime.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "desktop/dispatcher/dispatcher.h"
#include "desktop/tests/upload_test_support.h"
#include "platform/shell/shell_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zarn::desktop {
namespace {

using common::json::Value;
using platform::shell::ShellFake;
using upload_test::sample_entry;
using upload_test::UploadWorld;
using zarn::test::read_file;

// The upload commands as the web interface calls them: through the page transport and the
// dispatcher, against a queue in a private folder.
class UploadQueueCommands : public ::testing::Test {
protected:
    UploadQueueCommands()
    {
        platform::shell::ShellHooks hooks;
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<ShellFake>(std::move(hooks));
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));

        auto services = std::make_shared<UploadQueueCommandServices>();
        services->queue = world_.queue;
        services->picked_paths = picked_;
        services->emit = [shell = shell_.get()](
                             std::string_view event, Value const& payload) { return shell->emit(event, payload); };
        CommandBodies bodies;
        auto registered = register_upload_queue_commands(bodies, std::move(services));
        EXPECT_TRUE(registered) << registered.error();
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));
    }

    std::shared_ptr<const ShellFake::Call> call(std::string command, Value arguments = Value::object())
    {
        auto sent = shell_->invoke("main", std::move(command), std::move(arguments));
        for (int round = 0; round < 500 && !sent->is_settled(); ++round) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(sent->is_settled());
        return sent;
    }

    // The reply of a call that must succeed.
    Value ok(std::string command, Value arguments = Value::object())
    {
        auto reply = call(command, std::move(arguments));
        EXPECT_EQ(reply->reply().status, 200) << command << ": " << reply->reply().body_json;
        return reply->body();
    }

    // The error text of a call that must fail.
    std::string failure(std::string command, Value arguments = Value::object())
    {
        auto reply = call(command, std::move(arguments));
        EXPECT_NE(reply->reply().status, 200) << command;
        return reply->body().is_string() ? reply->body().get<std::string>() : reply->reply().body_json;
    }

    UploadEntry entry(std::string const& id) const
    {
        auto guard = lock_upload_queue(*world_.queue);
        EXPECT_TRUE(guard);
        for (auto const& each : guard->manifest().entries) {
            if (each.id == id)
                return each;
        }
        ADD_FAILURE() << "no entry " << id;
        return {};
    }

    void add(UploadEntry added) { ASSERT_TRUE(enqueue_upload(*world_.queue, std::move(added))); }

    std::size_t changed_events() const
    {
        std::size_t count = 0;
        for (auto const& emitted : shell_->emitted())
            count += emitted.event == "upload-queue:changed" && emitted.payload.is_null() ? 1 : 0;
        return count;
    }

    UploadWorld world_;
    std::shared_ptr<PickedPaths> picked_ = std::make_shared<PickedPaths>();
    common::async::Runtime runtime_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<ShellFake> shell_;
};

TEST_F(UploadQueueCommands, BeforeTheQueueIsInstalled)
{
    EXPECT_EQ(ok("upload_queue_list"), Value::array());
    EXPECT_EQ(ok("upload_queue_list_pending"), Value::array());
    struct Case {
        std::string command;
        Value arguments;
        std::string error;
    };
    std::vector<Case> const cases {
        { "upload_queue_annotate_title", { { "id", "a" }, { "title", "t" } }, "upload_queue not initialised" },
        { "upload_queue_mark_uploaded", { { "id", "a" }, { "captureId", "c" } }, "upload_queue not initialised" },
        { "upload_queue_record_attempt", { { "id", "a" }, { "error", "e" } }, "upload_queue not initialised" },
        { "upload_queue_reset_attempts", { { "id", "a" } }, "upload_queue not initialised" },
        { "upload_queue_remove", { { "id", "a" } }, "upload_queue not initialised" },
        { "upload_queue_purge", Value::object(), "upload_queue not initialised" },
        { "upload_journal_list", { { "limit", nullptr } }, "upload journal not initialised" },
        { "upload_queue_remove", Value::object(),
            "invalid args `id` for command `upload_queue_remove`: command upload_queue_remove missing required key id" },
        { "upload_queue_purge", { { "retentionDays", -1 } },
            "invalid args `retentionDays` for command `upload_queue_purge`: invalid value: integer `-1`, expected u64" },
    };
    for (auto const& each : cases)
        EXPECT_EQ(failure(each.command, each.arguments), each.error) << each.command;
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(UploadQueueCommands, ListRepliesEveryEntryInCompactForm)
{
    world_.init();
    UploadEntry uploaded = sample_entry("b");
    uploaded.status = UploadStatus::Uploaded;
    add(sample_entry("a"));
    add(uploaded);

    auto reply = call("upload_queue_list");
    EXPECT_EQ(reply->reply().body_json,
        R"([{"id":"a","wav_path":"/recordings/rec.wav","created_at_ms":1700000000000,"duration_secs":12.5,"bytes":64044,)"
        R"("detected_platform":"teams","detected_title":"Weekly sync","explicit_title":null,"status":"pending","attempts":0,)"
        R"("last_error":null,"last_attempt_at_ms":null,"uploaded_capture_id":null,"uploaded_at_ms":null},)"
        R"({"id":"b","wav_path":"/recordings/rec.wav","created_at_ms":1700000000000,"duration_secs":12.5,"bytes":64044,)"
        R"("detected_platform":"teams","detected_title":"Weekly sync","explicit_title":null,"status":"uploaded","attempts":0,)"
        R"("last_error":null,"last_attempt_at_ms":null,"uploaded_capture_id":null,"uploaded_at_ms":null}])");
}

TEST_F(UploadQueueCommands, PendingListRegistersTheWavFilesForUpload)
{
    world_.init();
    std::string const kept = world_.make_wav("kept.wav");
    std::string const done = world_.make_wav("done.wav");
    std::string const gone = (world_.local() / "gone.wav").string();
    add(sample_entry("kept", kept));
    add(sample_entry("done", done));
    add(sample_entry("gone", gone));
    EXPECT_EQ(ok("upload_queue_mark_uploaded", { { "id", "done" }, { "captureId", "cap" } }), nullptr);

    Value pending = ok("upload_queue_list_pending");
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["id"], "kept");
    EXPECT_EQ(pending[0]["wav_path"], kept);
    EXPECT_EQ(pending[1]["id"], "gone");
    EXPECT_TRUE(picked_->contains(kept));
    EXPECT_FALSE(picked_->contains(done));
}

TEST_F(UploadQueueCommands, RecordedAttemptsCountUpAndAreJournalled)
{
    world_.init();
    add(sample_entry("a"));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        world_.clock->advance(std::chrono::milliseconds(1000));
        EXPECT_EQ(
            ok("upload_queue_record_attempt", { { "id", "a" }, { "error", "HTTP " + std::to_string(500 + attempt) } }),
            nullptr);
    }
    UploadEntry const after = entry("a");
    EXPECT_EQ(after.attempts, 3u);
    EXPECT_EQ(after.last_error, "HTTP 503");
    EXPECT_EQ(after.last_attempt_at_ms, common::ManualClock::default_start_unix_ms + 3000);
    EXPECT_EQ(after.status, UploadStatus::Pending);
    EXPECT_EQ(load_upload_manifest(read_file(world_.manifest_path()))->entries[0], after);

    auto lines = world_.journal_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3],
        R"({"ts_ms":1704067203000,"id":"a","event":"attempt_failed","attempt":3,"error":"HTTP 503","capture_id":null,"title":"Weekly sync","bytes":64044,"duration_secs":12.5})");
    EXPECT_NE(lines[1].find(R"("attempt":1,"error":"HTTP 501")"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("attempt":2,"error":"HTTP 502")"), std::string::npos);
}

TEST_F(UploadQueueCommands, MarkUploadedClearsTheErrorButKeepsTheAttempts)
{
    world_.init();
    add(sample_entry("a"));
    EXPECT_EQ(ok("upload_queue_record_attempt", { { "id", "a" }, { "error", "offline" } }), nullptr);
    world_.clock->advance(std::chrono::milliseconds(5));
    EXPECT_EQ(ok("upload_queue_mark_uploaded", { { "id", "a" }, { "captureId", "cap-1" } }), nullptr);

    UploadEntry const after = entry("a");
    EXPECT_EQ(after.status, UploadStatus::Uploaded);
    EXPECT_EQ(after.uploaded_capture_id, "cap-1");
    EXPECT_EQ(after.uploaded_at_ms, common::ManualClock::default_start_unix_ms + 5);
    EXPECT_FALSE(after.last_error);
    EXPECT_EQ(after.attempts, 1u);
    EXPECT_EQ(after.last_attempt_at_ms, common::ManualClock::default_start_unix_ms);
    EXPECT_EQ(world_.journal_lines().back(),
        R"({"ts_ms":1704067200005,"id":"a","event":"uploaded","attempt":null,"error":null,"capture_id":"cap-1","title":"Weekly sync","bytes":64044,"duration_secs":12.5})");

    // A failed attempt on an uploaded entry leaves it uploaded.
    EXPECT_EQ(ok("upload_queue_record_attempt", { { "id", "a" }, { "error", "late" } }), nullptr);
    EXPECT_EQ(entry("a").status, UploadStatus::Uploaded);
}

TEST_F(UploadQueueCommands, AnUnknownIdChangesNothingButTheManifestIsSavedAgain)
{
    world_.init();
    add(sample_entry("a"));
    std::filesystem::remove(world_.manifest_path());
    std::size_t const journalled = world_.journal_lines().size();
    struct Case {
        std::string command;
        Value arguments;
    };
    for (auto const& each : { Case { "upload_queue_mark_uploaded", { { "id", "zz" }, { "captureId", "c" } } },
             Case { "upload_queue_record_attempt", { { "id", "zz" }, { "error", "e" } } },
             Case { "upload_queue_reset_attempts", { { "id", "zz" } } },
             Case { "upload_queue_annotate_title", { { "id", "zz" }, { "title", "t" } } },
             Case { "upload_queue_remove", { { "id", "zz" } } } }) {
        EXPECT_EQ(ok(each.command, each.arguments), nullptr) << each.command;
        EXPECT_TRUE(std::filesystem::exists(world_.manifest_path())) << each.command;
        std::filesystem::remove(world_.manifest_path());
    }
    EXPECT_EQ(world_.journal_lines().size(), journalled);
    EXPECT_EQ(entry("a"), sample_entry("a"));
}

TEST_F(UploadQueueCommands, ResetClearsTheAttemptsAndAnnouncesTheChange)
{
    world_.init();
    add(sample_entry("a"));
    for (int attempt = 0; attempt < 5; ++attempt)
        ok("upload_queue_record_attempt", { { "id", "a" }, { "error", "e" } });
    EXPECT_EQ(changed_events(), 0u);

    EXPECT_EQ(ok("upload_queue_reset_attempts", { { "id", "a" } }), nullptr);
    UploadEntry const after = entry("a");
    EXPECT_EQ(after.attempts, 0u);
    EXPECT_FALSE(after.last_error);
    EXPECT_FALSE(after.last_attempt_at_ms);
    EXPECT_EQ(after.status, UploadStatus::Pending);
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_EQ(world_.journal_lines().back(),
        R"({"ts_ms":1704067200000,"id":"a","event":"manual_retry","attempt":null,"error":null,"capture_id":null,"title":"Weekly sync","bytes":64044,"duration_secs":12.5})");
}

TEST_F(UploadQueueCommands, AnnotateSetsTheTitleWithoutAJournalLine)
{
    world_.init();
    add(sample_entry("a"));
    EXPECT_EQ(ok("upload_queue_annotate_title", { { "id", "a" }, { "title", "" } }), nullptr);
    EXPECT_EQ(entry("a").explicit_title, "");
    EXPECT_EQ(world_.journal_lines().size(), 1u);
    EXPECT_EQ(ok("upload_queue_remove", { { "id", "a" } }), nullptr);
    // The journal's title prefers the explicit one, even when empty.
    EXPECT_NE(world_.journal_lines().back().find(
                  R"("event":"removed","attempt":null,"error":null,"capture_id":null,"title":"")"),
        std::string::npos);
}

TEST_F(UploadQueueCommands, RemoveTakesOutTheEntryAndItsFile)
{
    world_.init();
    std::string const middle = world_.make_wav("middle.wav");
    add(sample_entry("first"));
    add(sample_entry("middle", middle));
    add(sample_entry("last", (world_.local() / "never-written.wav").string()));

    EXPECT_EQ(ok("upload_queue_remove", { { "id", "middle" } }), nullptr);
    EXPECT_FALSE(std::filesystem::exists(middle));
    EXPECT_EQ(ok("upload_queue_remove", { { "id", "last" } }), nullptr);
    Value listed = ok("upload_queue_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "first");
    auto lines = world_.journal_lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[3].find(R"("id":"middle","event":"removed")"), std::string::npos);
    EXPECT_EQ(load_upload_manifest(read_file(world_.manifest_path()))->entries.size(), 1u);
}

TEST_F(UploadQueueCommands, PurgeDefaultsToSevenDays)
{
    world_.init();
    std::int64_t const now = common::ManualClock::default_start_unix_ms;
    auto uploaded = [](std::string id, std::int64_t at) {
        UploadEntry entry = sample_entry(std::move(id));
        entry.status = UploadStatus::Uploaded;
        entry.uploaded_at_ms = static_cast<UnixMillis>(at);
        return entry;
    };
    add(uploaded("eight-days", now - 8 * 86'400'000LL));
    add(uploaded("one-day", now - 86'400'000LL));
    add(uploaded("just-now", now - 1));
    add(sample_entry("pending"));

    EXPECT_EQ(ok("upload_queue_purge", { { "retentionDays", nullptr } }), Value::array({ "eight-days" }));
    EXPECT_EQ(ok("upload_queue_purge", { { "retentionDays", 2 } }), Value::array());
    EXPECT_EQ(ok("upload_queue_purge", { { "retentionDays", 0 } }), Value::array({ "one-day", "just-now" }));
    EXPECT_EQ(ok("upload_queue_list").size(), 1u);
}

TEST_F(UploadQueueCommands, JournalListRepliesNewestFirst)
{
    world_.init();
    // Written straight to the journal: 105 enqueues would each flush the manifest to disk.
    for (int index = 0; index < 105; ++index) {
        world_.clock->advance(std::chrono::milliseconds(1));
        append_upload_journal(*world_.journal,
            journal_event_for_entry(
                *world_.clock, JournalEventKind::Enqueued, sample_entry("rec-" + std::to_string(index))));
    }
    Value all = ok("upload_journal_list", { { "limit", nullptr } });
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all[0]["id"], "rec-104");
    EXPECT_EQ(all[99]["id"], "rec-5");

    auto two = call("upload_journal_list", { { "limit", 2 } });
    EXPECT_EQ(two->reply().body_json,
        R"([{"ts_ms":1704067200105,"id":"rec-104","event":"enqueued","attempt":null,"error":null,"capture_id":null,"title":"Weekly sync","bytes":64044,"duration_secs":12.5},)"
        R"({"ts_ms":1704067200104,"id":"rec-103","event":"enqueued","attempt":null,"error":null,"capture_id":null,"title":"Weekly sync","bytes":64044,"duration_secs":12.5}])");
}

TEST_F(UploadQueueCommands, APoisonedQueueRefusesChangesAndListsNothing)
{
    world_.init();
    add(sample_entry("a"));
    try {
        auto guard = lock_upload_queue(*world_.queue);
        throw std::runtime_error("failed while holding");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(ok("upload_queue_list"), Value::array());
    EXPECT_EQ(ok("upload_queue_list_pending"), Value::array());
    EXPECT_EQ(failure("upload_queue_reset_attempts", { { "id", "a" } }), "poisoned lock: another task failed inside");
    EXPECT_EQ(failure("upload_queue_purge"), "poisoned lock: another task failed inside");
    EXPECT_EQ(changed_events(), 0u);
}

TEST(UploadQueueCommandsRegistration, RefusesMissingServices)
{
    CommandBodies bodies;
    EXPECT_FALSE(register_upload_queue_commands(bodies, std::make_shared<UploadQueueCommandServices>()));
}

}
}
