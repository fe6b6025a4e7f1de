/*
 * Sends recording commands as page calls and compares the compact JSON reply or the error text,
 * covering status, start and stop, blocking, mute flags, notes and poisoned locks. The tests also
 * read the harness's store directly, so a command's effect is seen both in later replies and in
 * the state behind them. That state carries over from call to call within a test, which makes the
 * order of the calls part of what is checked.
 */
#include "desktop/recording/recording_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "desktop/dispatcher/dispatcher.h"
#include "desktop/recording/recording_start.h"
#include "desktop/tests/recording_fakes_support.h"

namespace zarn::desktop::recording {
namespace {

using common::json::Value;

// The recording commands as the web interface calls them: through the page transport and the
// dispatcher, on a fake shell whose UI queue the test drains.
class RecordingCommands : public testing::Test {
protected:
    // The command bodies are filled first because they are then moved into the dispatcher, and the
    // shell's invoke hook needs that dispatcher before the first call. The documents folder is
    // replaced last, through the shared context, so a start without an output folder writes under
    // the harness's recordings folder.
    RecordingCommands()
    {
        CommandBodies bodies;
        auto registered = register_recording_commands(bodies, h.context);
        EXPECT_TRUE(registered) << registered.error();
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));
        h.invoke = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        h.context->services.folders.documents_dir
            = [this]() -> std::expected<std::filesystem::path, std::string> { return h.recordings(); };
    }

    // The compact reply body, or "error: {text}".
    std::string call(std::string command, Value arguments = Value::object())
    {
        auto sent = h.shell->invoke("main", std::move(command), std::move(arguments));
        // A command may need work on the UI queue before it can reply, so each round drains the
        // queue instead of just waiting. With 500 rounds of 5 ms, a call that never settles fails
        // after about 2.5 s rather than hanging the test.
        for (int round = 0; round < 500 && !sent->is_settled(); ++round) {
            h.shell->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(sent->is_settled());
        if (!sent->is_settled())
            return "unsettled";
        // An error body is a JSON string; taking its text drops the quotes and escapes, so tests
        // compare the bare message.
        if (sent->reply().status != 200)
            return "error: " + sent->body().get<std::string>();
        return common::json::write(sent->body());
    }

    // Members are destroyed in reverse order: the dispatcher goes before the runtime it was given,
    // and both go before the harness whose context the command bodies use.
    test::RecordingHarness h;
    common::async::Runtime runtime_;
    std::optional<Dispatcher> dispatcher_;
};

TEST_F(RecordingCommands, StatusIsIdleWithEveryMemberUntilARecordingRuns)
{
    std::string const idle = R"({"active":false,"phase":"idle","started_at_ms":null,"session_id":null,)"
                             R"("wav_path":null,"detected_platform":null,"detected_title":null})";
    EXPECT_EQ(call("recording_status"), idle);

    std::string const started = call("recording_start", Value { { "title", "Standup" }, { "inputDevice", nullptr } });
    // The id and the start time are worked out from the clock after the start, so they match only
    // while the harness's clock stands still.
    std::string const id = session_id_for_time(h.clock->now_unix_ms());
    // No outputDir: the Documents folder's product subfolder.
    std::filesystem::path const folder = h.recordings() / "Zarn";
    EXPECT_EQ(started,
        R"({"session_id":")" + id + R"(","wav_path":")" + (folder / (id + ".wav")).string()
            + R"(","sample_rate":16000,"channels":2})");

    EXPECT_EQ(call("recording_status"),
        R"({"active":true,"phase":"recording","started_at_ms":)" + std::to_string(h.clock->now_unix_ms())
            + R"(,"session_id":")" + id + R"(","wav_path":")" + (folder / (id + ".wav")).string()
            + R"(","detected_platform":null,"detected_title":null})");

    std::string const stopped = call("recording_stop");
    EXPECT_EQ(stopped,
        R"({"session_id":")" + id + R"(","wav_path":")" + (folder / (id + ".wav")).string()
            + R"(","duration_secs":1.25,"bytes":44})");
    EXPECT_EQ(call("recording_status"), idle);
    EXPECT_EQ(call("recording_stop"), "error: no recording in progress");
}

TEST_F(RecordingCommands, BlockedReasonIsClearedByBlankValuesAndRefusesStartsWithItsExactText)
{
    struct Case {
        Value arguments;
        std::optional<std::string> stored;
    };
    // The cases run in order on one store. Null and the missing member each follow a set reason,
    // so they prove that it is cleared; the two blank texts prove that nothing is stored. The
    // first case keeps its outer spaces, so a reason is tested for blankness but not trimmed.
    std::vector<Case> const cases {
        { Value { { "reason", "  in a call  " } }, "  in a call  " },
        { Value { { "reason", nullptr } }, std::nullopt },
        { Value { { "reason", "offline" } }, "offline" },
        { Value::object(), std::nullopt },
        { Value { { "reason", "" } }, std::nullopt },
        { Value { { "reason", " \t\u00a0\u3000" } }, std::nullopt },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(common::json::write(c.arguments));
        EXPECT_EQ(call("recording_set_blocked", c.arguments), "null");
        EXPECT_EQ(recording_blocked_reason(*h.context->store), c.stored);
        // A start is tried only while blocked: one that succeeded would leave a recording running,
        // and a later reason would then no longer hide the bar.
        if (c.stored) {
            EXPECT_EQ(call("recording_start"), "error: " + *c.stored);
        }
    }
    // Every set reason hid the bar (no recording ran); clearing it did not.
    EXPECT_EQ(*h.ui_calls, (std::vector<std::string> { "hide-bar", "hide-bar" }));
}

TEST_F(RecordingCommands, BlockingDuringARecordingKeepsTheBarAndTheRecording)
{
    // A reply that begins with a brace is the result object; a failure would begin with "error: ".
    ASSERT_NE(call("recording_start").rfind("{", 0), std::string::npos);
    EXPECT_EQ(call("recording_set_blocked", Value { { "reason", "signed out" } }), "null");
    EXPECT_EQ(*h.ui_calls, std::vector<std::string> { "started" });
    EXPECT_TRUE(is_recording_active(*h.context->store));
    EXPECT_NE(call("recording_stop").rfind("{", 0), std::string::npos);
}

TEST_F(RecordingCommands, MuteFlagsAreSetFreelyAndClearedByTheNextStart)
{
    EXPECT_EQ(call("recording_mute_state"), R"({"mic_muted":false,"system_muted":false})");
    EXPECT_EQ(call("recording_set_mic_muted", Value { { "muted", true } }), "null");
    EXPECT_EQ(call("recording_mute_state"), R"({"mic_muted":true,"system_muted":false})");
    EXPECT_EQ(call("recording_set_system_muted", Value { { "muted", true } }), "null");
    EXPECT_TRUE(h.context->store->system_muted->load());
    EXPECT_EQ(
        call("recording_set_mic_muted", Value { { "muted", "yes" } }).rfind("error: invalid args `muted`", 0), 0u);

    ASSERT_NE(call("recording_start").rfind("{", 0), std::string::npos);
    EXPECT_EQ(call("recording_mute_state"), R"({"mic_muted":false,"system_muted":false})");
    EXPECT_NE(call("recording_stop").rfind("{", 0), std::string::npos);
}

TEST_F(RecordingCommands, NotesAreKeptUntilTakenOrUntilTheNextStart)
{
    EXPECT_EQ(call("recording_add_note", Value { { "text", "first" } }), "null");
    // An empty text is a note like any other, while a missing one is refused below.
    EXPECT_EQ(call("recording_add_note", Value { { "text", "" } }), "null");
    EXPECT_EQ(call("recording_take_notes"), R"(["first",""])");
    EXPECT_EQ(call("recording_take_notes"), "[]");
    EXPECT_EQ(call("recording_add_note").rfind("error: invalid args `text`", 0), 0u);

    EXPECT_EQ(call("recording_add_note", Value { { "text", "stale" } }), "null");
    ASSERT_NE(call("recording_start").rfind("{", 0), std::string::npos);
    EXPECT_EQ(call("recording_add_note", Value { { "text", "during" } }), "null");
    EXPECT_NE(call("recording_stop").rfind("{", 0), std::string::npos);
    // Stopping leaves the list for the web interface to take after the upload.
    EXPECT_EQ(call("recording_take_notes"), R"(["during"])");
}

TEST_F(RecordingCommands, PoisonedListsGiveEmptyRepliesAndDropNotes)
{
    EXPECT_EQ(call("recording_add_note", Value { { "text", "kept" } }), "null");
    // The exception unwinds through the guard while the list is locked, and that marks the lock as
    // poisoned for later users.
    try {
        auto guard = h.context->store->notes.lock();
        throw std::runtime_error("fails inside");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(call("recording_add_note", Value { { "text", "dropped" } }), "null");
    EXPECT_EQ(call("recording_take_notes"), "[]");
    // Only "kept" is there: the second note was dropped although its reply was null, and the take
    // answered with an empty list without clearing the real one.
    EXPECT_EQ(h.context->store->notes.lock()->size(), 1u);
}

TEST_F(RecordingCommands, StatusStillAnswersWhenTheStateLockIsPoisoned)
{
    ASSERT_NE(call("recording_start").rfind("{", 0), std::string::npos);
    try {
        auto guard = lock_recording_state(*h.context->store);
        throw std::runtime_error("fails inside");
    } catch (std::runtime_error const&) {
    }
    // Status only reads, and it still answers from the state behind the poisoned lock; stopping
    // and taking a screenshot refuse with the lock's error.
    EXPECT_NE(call("recording_status").find(R"("phase":"recording")"), std::string::npos);
    EXPECT_EQ(call("recording_stop"), "error: poisoned lock: another task failed inside");
    EXPECT_EQ(call("recording_capture_screenshot"), "error: poisoned lock: another task failed inside");
}

TEST(RecordingBlankText, UnicodeWhiteSpaceOnly)
{
    EXPECT_TRUE(is_blank_text(""));
    EXPECT_TRUE(is_blank_text(" \t\n\r\v\f"));
    // Each of these takes two or three bytes in UTF-8, so the check has to decode whole characters
    // rather than test single bytes.
    EXPECT_TRUE(is_blank_text("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"));
    EXPECT_FALSE(is_blank_text(" x "));
    EXPECT_FALSE(is_blank_text("\u200b")); // zero-width space is not White_Space
    // The byte 0xff never occurs in valid UTF-8; malformed text counts as not blank.
    EXPECT_FALSE(is_blank_text("\xff"));
}

}
}
