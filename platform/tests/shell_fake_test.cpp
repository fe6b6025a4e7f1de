/*
 * Runs the shared conformance suite against the in-memory shell, then checks behaviour that only
 * the fake makes observable. The harness hands the fake hooks that look up the test's handlers at
 * the moment of each call, so a test may assign them before or after it opens a page. Posted work
 * advances when a test drains it, directly or through the harness helpers, or when it enters the
 * loop with `run`. Tests can therefore inspect the state between a request and its answer, and
 * several of them depend on exactly where that draining happens.
 */
#include "platform/shell/shell_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/json/json_reader.h"
#include "platform/dialogs/dialogs_fake.h"
#include "platform/notifications/notifications_fake.h"
#include "platform/tests/shell_conformance.h"

namespace zarn::platform::shell::test {
namespace {

// The hooks capture `this`, so a harness has to stay at one address for as long as its shell
// lives.
class FakeHarness {
public:
    InvokeHandler commands;
    CommandAccessCheck access;
    WindowEventHandler window_events;

    // Declared after the handlers so that it is destroyed before them, while its hooks can still
    // read them. An unset `commands` answers false, meaning not handled, and an unset `access`
    // allows the command.
    ShellFake fake { ShellHooks {
        .invoke = [this](InvokeCall call) { return commands && commands(std::move(call)); },
        .assets = {},
        .access_check
        = [this](std::string_view command, std::string_view label) { return !access || access(command, label); },
        .window_events =
            [this](std::string_view label, WindowEvent& event) {
                if (window_events)
                    window_events(label, event);
            },
    } };

    Shell& shell() { return fake; }

    void open_page(std::string const& label)
    {
        // A failed ASSERT leaves only this function; the calling test carries on after
        // `open_page`.
        ASSERT_TRUE(fake.create_window(WindowOptions { .label = label, .page = "index.html", .title = label }));
    }

    InvokeReply call(std::string const& label, std::string const& command, Value const& args)
    {
        auto call = fake.invoke(label, command, args);
        wait_until([&] { return call->is_settled(); });
        // A call still open after the wait gets status 0, which no real reply carries, so the
        // comparison in the test fails instead of reading a reply that is not there.
        return call->is_settled() ? call->reply() : InvokeReply { 0, "not settled" };
    }

    std::vector<Value> messages(std::string const& label)
    {
        // Messages travel as posted work, so the record is read only after draining it.
        fake.run_posted();
        return fake.delivered(label);
    }

    bool wait_until(std::function<bool()> const& condition)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            // Work is drained before the condition is looked at, so the condition sees its
            // effects, and it is tested at least once.
            fake.run_posted();
            if (condition())
                return true;
            // Checked after the condition, so success in the very last round still counts.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Gives other threads a moment to post their results.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ShellConformance, FakeHarness);

// ---- What only the fake offers, and the transport's behaviour the fake makes reachable ----

class ShellFakeTest : public testing::Test {
protected:
    FakeHarness h;
};

TEST_F(ShellFakeTest, ANewDocumentForgetsListenersAndEndsTheOldDocumentsCalls)
{
    // Taken out of the handler so that the test can settle the call after its document has gone.
    std::unique_ptr<Responder> kept;
    std::shared_ptr<Channel> channel;
    h.commands = [&](InvokeCall call) {
        kept = std::move(call.responder);
        channel = call.channels->channel(1);
        return true;
    };
    h.open_page("main");
    // The handler above keeps every responder unsettled, so the 200 shows that the shell answers
    // this command itself.
    ASSERT_EQ(h.call("main", "plugin:event|listen", Value { { "event", "tick" } }).status, 200);
    auto open_call = h.fake.invoke("main", "wait", Value::object());
    h.fake.run_posted();
    ASSERT_FALSE(open_call->is_settled());
    ASSERT_TRUE(channel->send(Value(1)));

    h.fake.reload_page("main");
    // The old document's call is answered at once; its late settlement changes nothing.
    ASSERT_TRUE(open_call->is_settled());
    EXPECT_EQ(open_call->reply(), (InvokeReply { 400, R"("the page is gone")" }));
    kept->resolve(Value("late"));
    h.fake.run_posted();
    // The first answer stands: resolving with "late" does not replace the 400.
    EXPECT_EQ(open_call->reply().status, 400);
    // Its channel refuses, and the new document hears no event it did not listen for.
    EXPECT_FALSE(channel->send(Value(2)));
    ASSERT_TRUE(h.fake.emit("tick", Value()));
    // The channel's first message, sent to the old document, is not reported for the new one
    // either.
    EXPECT_TRUE(h.messages("main").empty());
}

TEST_F(ShellFakeTest, MessagesSentWhileABatchIsOnItsWayGoTogetherInTheNextBatch)
{
    h.open_page("main");
    ASSERT_EQ(h.call("main", "plugin:event|listen", Value { { "event", "tick" } }).status, 200);
    // Nothing is drained inside this loop, so ticks 1 to 4 are queued while tick 0 is still on its
    // way. Draining between the emits would alter the batch count checked below.
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(h.fake.emit("tick", Value(n)));
    auto const messages = h.messages("main");
    ASSERT_EQ(messages.size(), 5U);
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(messages[static_cast<std::size_t>(n)].at("payload"), n);
    // The first tick went alone; the four queued behind it went as one batch.
    EXPECT_EQ(h.fake.delivery_batches("main"), 2U);
}

TEST_F(ShellFakeTest, ACallFromAWindowThatDoesNotExistIsRefused)
{
    bool reached = false;
    // The assignment is also the return value: it notes the visit and reports the call as handled.
    h.commands = [&](InvokeCall) { return reached = true; };
    auto call = h.fake.invoke("ghost", "echo", Value::object());
    // Settled without any draining, so the refusal is given inside `invoke`.
    ASSERT_TRUE(call->is_settled());
    EXPECT_EQ(call->reply().status, 403);
    EXPECT_FALSE(reached);
}

TEST_F(ShellFakeTest, RawBytesReachTheHandlerAsBytes)
{
    std::vector<std::uint8_t> seen;
    h.commands = [&](InvokeCall call) {
        // `std::get` throws if the payload holds JSON, so this line also checks which alternative
        // arrived.
        seen = std::get<std::vector<std::uint8_t>>(call.payload);
        call.responder->resolve(Value(seen.size()));
        return true;
    };
    h.open_page("main");
    auto call = h.fake.invoke("main", "upload", std::vector<std::uint8_t> { 0, 255, 7 });
    h.fake.run_posted();
    // The handler resolves with the number of bytes, 3, and the reply carries it as JSON text.
    EXPECT_EQ(call->reply(), (InvokeReply { 200, "3" }));
    EXPECT_EQ(seen, (std::vector<std::uint8_t> { 0, 255, 7 }));
}

TEST_F(ShellFakeTest, TheRecordKeepsWindowsEmittedEventsAndServiceRequests)
{
    h.open_page("main");
    ASSERT_TRUE(h.fake.create_window(WindowOptions {
        .label = "recorder-bar", .page = "recorder-bar.html", .size = { 52, 328 }, .is_visible = false }));
    ASSERT_TRUE(h.fake.set_window_position("recorder-bar", { 0, 376 }));
    auto const* bar = h.fake.window("recorder-bar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->size, (LogicalSize { 52, 328 }));
    EXPECT_EQ(bar->position, (LogicalPosition { 0, 376 }));
    EXPECT_FALSE(bar->is_visible);
    ASSERT_TRUE(h.fake.minimize_window("main"));
    EXPECT_EQ(h.fake.is_window_minimized("main"), true);
    ASSERT_TRUE(h.fake.unminimize_window("main"));
    EXPECT_EQ(h.fake.is_window_minimized("main"), false);

    ASSERT_TRUE(h.fake.emit_to("main", "deep-link://new-url", Value::array({ "qzx-desktop://auth?code=1" })));
    // The page never listened for this event, yet it is recorded: the list holds what was emitted,
    // not what was delivered.
    auto const emitted = h.fake.emitted();
    ASSERT_EQ(emitted.size(), 1U);
    EXPECT_EQ(emitted[0].target, "main");
    EXPECT_EQ(emitted[0].event, "deep-link://new-url");

    // Left empty until the callback runs, which keeps "not answered" apart from "answered no".
    std::optional<bool> answer;
    h.fake.dialogs().show_message(
        dialogs::MessageDialogOptions {
            .title = "Quit?", .message = "Really?", .buttons = dialogs::MessageButtons::YesNo },
        [&](bool accepted) { answer = accepted; });
    ASSERT_EQ(h.fake.dialogs().message_dialogs().size(), 1U);
    EXPECT_EQ(h.fake.dialogs().message_dialogs()[0].title, "Quit?");
    EXPECT_TRUE(h.fake.dialogs().answer_message_dialog(true));
    EXPECT_EQ(answer, true);
    // The dialog was used up by the first answer, so a second one finds nothing to answer.
    EXPECT_FALSE(h.fake.dialogs().answer_message_dialog(true));

    // Starts with an entry so that the empty result below proves the callback ran; an empty list
    // is how a cancelled dialog answers.
    std::vector<std::filesystem::path> picked { "/stale" };
    h.fake.dialogs().show_open(
        dialogs::FileDialogOptions { .allows_multiple = true }, [&](auto paths) { picked = std::move(paths); });
    EXPECT_TRUE(h.fake.dialogs().answer_open_dialog({}));
    EXPECT_TRUE(picked.empty());

    std::optional<std::expected<void, std::string>> notified;
    h.fake.notifications().fail_with("notifications are not available: no notification service is running");
    h.fake.notifications().send(notifications::Notification { .application_name = "QzX", .title = "Saved", .body = "" },
        [&](auto outcome) { notified = outcome; });
    EXPECT_FALSE(notified.has_value()); // answered later, on the UI thread
    h.fake.run_posted();
    ASSERT_TRUE(notified.has_value());
    EXPECT_EQ(notified->error(), "notifications are not available: no notification service is running");
}

TEST_F(ShellFakeTest, FilesDroppedReachTheHandlerOnlyWhereDropsAreAccepted)
{
    std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> drops;
    h.window_events = [&](std::string_view label, WindowEvent& event) {
        if (event.kind() == WindowEventKind::FilesDropped)
            drops.emplace_back(std::string(label), event.paths());
    };
    h.open_page("main");
    ASSERT_TRUE(h.fake.create_window(WindowOptions { .label = "bar", .page = "b.html", .accepts_file_drops = false }));
    h.fake.drop_files("main", { "/a.wav", "/b.png" });
    h.fake.drop_files("bar", { "/c.wav" });
    // One entry means the drop on "bar" produced no event at all.
    ASSERT_EQ(drops.size(), 1U);
    EXPECT_EQ(drops[0].first, "main");
    EXPECT_EQ(drops[0].second, (std::vector<std::filesystem::path> { "/a.wav", "/b.png" }));
}

TEST_F(ShellFakeTest, RunWithoutAnExitReturnsOnceNothingIsLeftToDo)
{
    std::vector<RunEventKind> kinds;
    RunOutcome const outcome = h.fake.run([&](RunEvent const& event) { kinds.push_back(event.kind); });
    // -1 stands for a loop that ended without anyone asking for an exit.
    EXPECT_EQ(outcome.exit_code, -1);
    EXPECT_EQ(kinds, (std::vector<RunEventKind> { RunEventKind::Ready }));
}

TEST_F(ShellFakeTest, ARestartRequestEndsTheLoopWithCodeZero)
{
    RunOutcome const outcome = h.fake.run([&](RunEvent const& event) {
        // Posted rather than called directly, so the request is made from work the loop runs after
        // Ready.
        if (event.kind == RunEventKind::Ready)
            h.fake.post([&] { h.fake.request_restart(); });
    });
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(outcome.is_restart_requested);
}

TEST_F(ShellFakeTest, TheEndOfTheLoopAnswersTheDialogsStillOpenAsCancelled)
{
    std::vector<std::string> answers;
    RunOutcome const outcome = h.fake.run([&](RunEvent const& event) {
        // Later events must not open the dialogs a second time.
        if (event.kind != RunEventKind::Ready)
            return;
        h.fake.dialogs().show_message(
            { .title = "Quit?" }, [&](bool accepted) { answers.push_back(accepted ? "yes" : "no"); });
        h.fake.dialogs().show_save({ .title = "Save" },
            [&](std::optional<std::filesystem::path> path) { answers.push_back(path ? path->string() : "cancelled"); });
        h.fake.exit(3);
    });
    EXPECT_EQ(outcome.exit_code, 3);
    // The answers come in the order the dialogs were opened: false for the message, no path for
    // the save dialog.
    EXPECT_EQ(answers, (std::vector<std::string> { "no", "cancelled" }));
}

}
}
