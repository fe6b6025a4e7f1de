// The behaviour every Shell must show, written once and run on the fake (shell_fake_test.cpp) and
// on the GTK shell under Xvfb (shell_gtk_itest.cpp), so that the fake cannot drift from the real
// thing.
//
// A harness gives the suite one shell and a page in each window it opens. Its members:
//   Shell& shell();
//   void open_page(label)                       creates the window and waits until its page runs
//   InvokeReply call(label, command, args)      the page calls; waits for the answer
//   std::vector<Value> messages(label)          what the page received so far, in order
//   bool wait_until(predicate)                  lets the UI thread work until it holds
// and the hooks the test sets before it calls: `commands` (the invoke handler),
// `access` (the access check of "plugin:" commands; empty allows every one) and `window_events`.
//
// Included by exactly one test file of each binary.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "platform/page_transport/page_transport.h"
#include "platform/shell/shell.h"

namespace zarn::platform::shell::test {

using common::json::Value;

// The fixture is typed by the harness, so each test below runs once for each harness type it is
// instantiated with. GoogleTest builds a new fixture for every test, so hooks and windows do not
// carry over from one test to the next.
template <typename Harness>
class ShellConformance : public testing::Test {
protected:
    // Built with no arguments, so a harness type must be default constructible.
    Harness harness;
};

TYPED_TEST_SUITE_P(ShellConformance);

// What the handler saw of one call.
struct SeenCall {
    std::string command;
    std::string window_label;
    Value args;
};

// The reply has to carry both the arguments and the label of the calling window. Two pages make
// the same call, so a shell that reported a fixed window would fail on the second.
TYPED_TEST_P(ShellConformance, CallReachesTheHandlerWithTheCallingWindowAndItsReplyReachesThePage)
{
    // The base class depends on the template parameter, so its member is found only through
    // `this`.
    auto& h = this->harness;
    std::vector<SeenCall> seen;
    h.commands = [&](InvokeCall call) {
        // Returning false tells the shell that the handler does not know the command; the page
        // then gets a 404, as the next test shows.
        if (call.command != "echo")
            return false;
        Value const args = std::get<Value>(call.payload);
        seen.push_back({ call.command, call.window_label, args });
        call.responder->resolve(Value { { "echo", args }, { "from", call.window_label } });
        return true;
    };
    h.open_page("main");
    h.open_page("second");

    EXPECT_EQ(h.call("main", "echo", Value { { "text", "héllo" }, { "n", 1 } }),
        (InvokeReply { 200, R"({"echo":{"text":"héllo","n":1},"from":"main"})" }));
    EXPECT_EQ(h.call("second", "echo", Value::object()), (InvokeReply { 200, R"({"echo":{},"from":"second"})" }));

    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].window_label, "main");
    EXPECT_EQ(seen[0].args, (Value { { "text", "héllo" }, { "n", 1 } }));
    EXPECT_EQ(seen[1].window_label, "second");
}

// Statuses as the page sees them: 200 for resolve, 400 for reject or a dropped call, 403 for a
// refusal by the access check, 404 for a command the handler turns down. The body is always JSON,
// so an error text arrives in quotes.
TYPED_TEST_P(ShellConformance, EveryKindOfAnswerHasItsStatusAndBody)
{
    auto& h = this->harness;
    std::vector<std::string> reached;
    h.commands = [&](InvokeCall call) {
        reached.push_back(call.command);
        if (call.command == "fails") {
            call.responder->reject(Value("disk full"));
            return true;
        }
        if (call.command == "plugin:dialog|message") {
            call.responder->resolve(Value(true));
            return true;
        }
        if (call.command == "forgets")
            return true; // the call, and its responder, end here unsettled
        // A call settles once: the first resolve gives the page 1, and the later resolve and
        // reject change nothing.
        if (call.command == "twice") {
            call.responder->resolve(Value(1));
            call.responder->resolve(Value(2));
            call.responder->reject(Value("late"));
            return true;
        }
        return false;
    };
    // Refuses one plugin command outright, and each plugin command from a window other than
    // "main".
    h.access = [](std::string_view command, std::string_view label) {
        return command != "plugin:dialog|open" && label == "main";
    };
    h.open_page("main");

    // `reaches_handler` tells the two kinds of refusal apart: a 403 is given before the handler
    // runs, a 404 only after it has returned false. "plugin:fs|stat" passes the check and so ends
    // in a 404.
    struct Row {
        std::string command;
        InvokeReply reply;
        bool reaches_handler;
    };
    std::vector<Row> const rows {
        { "fails", { 400, R"("disk full")" }, true },
        { "nope", { 404, R"("Command nope not found")" }, true },
        { "forgets", { 400, R"("the command ended without a reply")" }, true },
        { "twice", { 200, "1" }, true },
        { "plugin:dialog|open", { 403, R"("Command plugin:dialog|open not allowed by ACL")" }, false },
        { "plugin:dialog|message", { 200, "true" }, true },
        { "plugin:fs|stat", { 404, R"("Command plugin:fs|stat not found")" }, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.command);
        // Cleared for each row, so that the check below sees this call alone.
        reached.clear();
        EXPECT_EQ(h.call("main", row.command, Value::object()), row.reply);
        EXPECT_EQ(!reached.empty(), row.reaches_handler);
    }
}

// The same command is refused from one window and allowed from another, so the check must be given
// the label of the page that calls.
TYPED_TEST_P(ShellConformance, AShellCommandIsCheckedAgainstTheCallingWindow)
{
    auto& h = this->harness;
    int reached = 0;
    h.commands = [&](InvokeCall call) {
        ++reached;
        call.responder->resolve(Value());
        return true;
    };
    h.access = [](std::string_view command, std::string_view label) {
        return command != "plugin:window|set_size" || label == "bar";
    };
    h.open_page("main");
    h.open_page("bar");

    EXPECT_EQ(h.call("main", "plugin:window|set_size", Value::object()).status, 403);
    // The handler resolves whatever it is given, so the count is what proves that the refused call
    // was stopped before it.
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(h.call("bar", "plugin:window|set_size", Value::object()).status, 200);
    EXPECT_EQ(reached, 1);
    // The program's own commands never meet the check.
    h.access = [](std::string_view, std::string_view) { return false; };
    // This check refuses everything, yet a command without the "plugin:" prefix still gets
    // through.
    EXPECT_EQ(h.call("main", "recorder_bar_hide", Value::object()).status, 200);
}

// A handler may return true first and settle later from a thread of its own; the answer must still
// find its way to the waiting page.
TYPED_TEST_P(ShellConformance, ASettlementFromAnotherThreadReachesThePage)
{
    auto& h = this->harness;
    std::vector<std::thread> workers;
    h.commands = [&](InvokeCall call) {
        // Moving the call into the thread keeps its responder alive after the handler returns. If
        // it ended with the handler, the page would get the 400 for a command that ended without a
        // reply.
        workers.emplace_back([call = std::move(call)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            call.responder->resolve(Value { { "done", true } });
        });
        return true;
    };
    h.open_page("main");
    EXPECT_EQ(h.call("main", "slow", Value::object()), (InvokeReply { 200, R"({"done":true})" }));
    // A std::thread destroyed while still joinable ends the process, so the workers are joined
    // even though the answer is already in.
    for (auto& worker : workers)
        worker.join();
}

// A page hears an event only if it has listened for that name and the event was sent to all
// windows or to its own. Only "main" listens here.
TYPED_TEST_P(ShellConformance, EventsReachOnlyThePagesThatListenInTheOrderSent)
{
    auto& h = this->harness;
    h.open_page("main");
    h.open_page("second");
    auto const listen = h.call("main", "plugin:event|listen", Value { { "event", "app:ping" } });
    ASSERT_EQ(listen.status, 200);

    auto& shell = h.shell();
    ASSERT_TRUE(shell.emit("app:ping", Value(1)));
    ASSERT_TRUE(shell.emit("app:other", Value(2)));
    ASSERT_TRUE(shell.emit_to("main", "app:ping", Value { { "n", 3 } }));
    ASSERT_TRUE(shell.emit_to("second", "app:ping", Value(4)));
    // Sending to a window that does not exist is no error; the event just reaches nobody.
    ASSERT_TRUE(shell.emit_to("nobody", "app:ping", Value(5)));
    // The space and the exclamation mark are outside the allowed characters, so the name is
    // refused before anything is sent.
    EXPECT_EQ(shell.emit("bad name!", Value()).error(),
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");

    // Of payloads 1 to 5 only 1 and 3 arrive: 2 has another name, 4 went to a page that does not
    // listen, and 5 to no window.
    std::vector<Value> const expected {
        Value { { "kind", "event" }, { "event", "app:ping" }, { "payload", 1 } },
        Value { { "kind", "event" }, { "event", "app:ping" }, { "payload", Value { { "n", 3 } } } },
    };
    EXPECT_EQ(h.messages("main"), expected);
    EXPECT_TRUE(h.messages("second").empty());

    // After unlisten the page hears nothing more of that event.
    EXPECT_EQ(h.call("main", "plugin:event|unlisten",
                  Value { { "event", "app:ping" }, { "eventId", *common::json::parse(listen.body_json) } }),
        (InvokeReply { 200, "null" }));
    ASSERT_TRUE(shell.emit("app:ping", Value(6)));
    // Payload 6 must not appear, so the list is unchanged.
    EXPECT_EQ(h.messages("main"), expected);
}

// Here the pages send the events themselves, through plugin commands. "second" listens and "main"
// emits, once to all windows and once to "second" by name, and both must arrive in that order.
TYPED_TEST_P(ShellConformance, AnEventAPageEmitsReachesTheListenersOfEveryWindow)
{
    auto& h = this->harness;
    h.open_page("main");
    h.open_page("second");
    ASSERT_EQ(h.call("second", "plugin:event|listen", Value { { "event", "note:added" } }).status, 200);

    EXPECT_EQ(
        h.call("main", "plugin:event|emit", Value { { "event", "note:added" }, { "payload", Value { { "id", 9 } } } }),
        (InvokeReply { 200, "null" }));
    EXPECT_EQ(h.call("main", "plugin:event|emit_to",
                  Value { { "target", "second" }, { "event", "note:added" }, { "payload", "direct" } }),
        (InvokeReply { 200, "null" }));
    // Bad requests from a page get status 400: first a name with a space, then arguments without
    // the `event` field, whose error text names the command without its plugin prefix.
    EXPECT_EQ(h.call("main", "plugin:event|emit", Value { { "event", "no good" } }).status, 400);
    EXPECT_EQ(h.call("main", "plugin:event|listen", Value { { "name", "x" } }),
        (InvokeReply { 400, R"("invalid args for command `listen`: missing field `event`")" }));

    EXPECT_EQ(h.messages("second"),
        (std::vector<Value> {
            Value { { "kind", "event" }, { "event", "note:added" }, { "payload", Value { { "id", 9 } } } },
            Value { { "kind", "event" }, { "event", "note:added" }, { "payload", "direct" } },
        }));
    // Emitting does not make a page a listener: "main" gets nothing back, not even its own
    // broadcast.
    EXPECT_TRUE(h.messages("main").empty());
}

// A command streams progress through a channel the page named in its arguments. The page must get
// the messages numbered from 0, then one end message with their count, and sending must fail once
// the call has settled.
TYPED_TEST_P(ShellConformance, ChannelMessagesAreNumberedAndEndedAfterTheCallSettles)
{
    auto& h = this->harness;
    std::vector<std::thread> workers;
    // Written by the worker and read by the test after the join.
    std::atomic<bool> send_after_end_failed = false;
    h.commands = [&](InvokeCall call) {
        if (call.command != "stream")
            return false;
        auto const& args = std::get<Value>(call.payload);
        std::string const reference = args.at("onProgress").template get<std::string>();
        // The page refers to a channel by a text such as "__CHANNEL__:7"; cutting off the 12
        // characters of the prefix leaves the id, 7.
        std::uint64_t const id = std::stoull(reference.substr(std::string("__CHANNEL__:").size()));
        // The worker takes the whole call along, because it needs both the channels and the
        // responder after the handler has returned.
        workers.emplace_back([&send_after_end_failed, id, call = std::move(call)]() mutable {
            auto channel = call.channels->channel(id);
            for (int step = 0; step < 3; ++step)
                channel->send(Value { { "step", step } });
            call.responder->resolve(Value("finished"));
            // The end is queued behind the settlement; give it time to run before trying again.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send_after_end_failed = !channel->send(Value("late"));
        });
        return true;
    };
    h.open_page("main");
    EXPECT_EQ(
        h.call("main", "stream", Value { { "onProgress", "__CHANNEL__:7" } }), (InvokeReply { 200, R"("finished")" }));
    // Besides ending the threads, the join waits out the worker's 200 ms pause, so the failed late
    // send has happened before the checks below.
    for (auto& worker : workers)
        worker.join();

    EXPECT_TRUE(send_after_end_failed);
    // Three sends give the indexes 0, 1 and 2, and the end carries the count 3. The refused "late"
    // message is neither delivered nor counted.
    EXPECT_EQ(h.messages("main"),
        (std::vector<Value> {
            Value { { "kind", "channel" }, { "id", 7 }, { "index", 0 }, { "message", Value { { "step", 0 } } } },
            Value { { "kind", "channel" }, { "id", 7 }, { "index", 1 }, { "message", Value { { "step", 1 } } } },
            Value { { "kind", "channel" }, { "id", 7 }, { "index", 2 }, { "message", Value { { "step", 2 } } } },
            Value { { "kind", "channel-end" }, { "id", 7 }, { "count", 3 } },
        }));
}

// Follows two windows through their lives: "main" turns its close request into hiding, while "bar"
// lets it go through. The errors for a label already in use and for an unknown window are compared
// word for word.
TYPED_TEST_P(ShellConformance, WindowsShowHideAndCloseAsTheHandlerDecides)
{
    auto& h = this->harness;
    std::vector<std::pair<std::string, WindowEventKind>> events;
    h.window_events = [&](std::string_view label, WindowEvent& event) {
        events.emplace_back(std::string(label), event.kind());
        // The main window hides instead of closing.
        if (event.kind() == WindowEventKind::CloseRequested && label == "main") {
            event.prevent_close();
            (void)h.shell().hide_window(label);
        }
    };
    h.open_page("main");
    h.open_page("bar");
    auto& shell = h.shell();

    // Labels are listed in the order the windows were created.
    EXPECT_EQ(shell.window_labels(), (std::vector<std::string> { "main", "bar" }));
    EXPECT_EQ(shell.create_window(WindowOptions { .label = "main", .page = "x.html" }).error(),
        "a window labelled main already exists");
    EXPECT_EQ(shell.show_window("ghost").error(), "window ghost not found");
    EXPECT_EQ(shell.is_window_visible("ghost").error(), "window ghost not found");

    ASSERT_TRUE(shell.hide_window("main"));
    // Compared with false, not merely tested, because the answer can also be an error, as for
    // "ghost" above, and an error must not pass for hidden.
    EXPECT_EQ(shell.is_window_visible("main"), false);
    ASSERT_TRUE(shell.show_window("main"));
    EXPECT_EQ(shell.is_window_visible("main"), true);
    EXPECT_TRUE(shell.set_window_title("main", "Renamed"));
    EXPECT_TRUE(shell.set_window_position("bar", LogicalPosition { 0, 100 }));
    EXPECT_TRUE(shell.set_window_size("bar", LogicalSize { 320, 328 }));

    // close_window only asks: the call succeeds although the handler prevents the close, and the
    // window is still there, now hidden.
    ASSERT_TRUE(shell.close_window("main"));
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_EQ(shell.is_window_visible("main"), false);

    ASSERT_TRUE(shell.close_window("bar"));
    // The window may go away only after close_window has returned, so the UI thread is given time
    // to work until it has.
    EXPECT_TRUE(h.wait_until([&] { return !shell.has_window("bar"); }));
    // "main" has a close request but no Destroyed event, as its close was prevented; "bar" has
    // both, the request first. Hiding, showing, moving and resizing add no entry.
    EXPECT_EQ(events,
        (std::vector<std::pair<std::string, WindowEventKind>> {
            { "main", WindowEventKind::CloseRequested },
            { "bar", WindowEventKind::CloseRequested },
            { "bar", WindowEventKind::Destroyed },
        }));
    // The label is free again.
    h.open_page("bar");
    EXPECT_TRUE(shell.has_window("bar"));
}

// Runs the loop from Ready to Exit. Of several requests to end it the first one counts, and the
// windows outlive the Exit event but are destroyed before run returns.
TYPED_TEST_P(ShellConformance, ExitEndsTheLoopOnceWithTheRequestedCode)
{
    auto& h = this->harness;
    auto& shell = h.shell();
    std::vector<RunEvent> run_events;
    std::vector<std::string> destroyed;
    h.window_events = [&](std::string_view label, WindowEvent& event) {
        if (event.kind() == WindowEventKind::Destroyed)
            destroyed.emplace_back(label);
    };
    RunOutcome const outcome = shell.run([&](RunEvent const& event) {
        run_events.push_back(event);
        if (event.kind == RunEventKind::Ready) {
            ASSERT_TRUE(shell.create_window(WindowOptions { .label = "main", .page = "index.html", .title = "t" }));
            // The requests come from another thread while the Ready handler waits in join, so exit
            // and request_restart must return without waiting for the handler, or both would hang.
            // It also means that all three are made before the loop can end.
            std::thread requester([&shell] {
                shell.exit(3);
                shell.exit(4);
                shell.request_restart();
            });
            requester.join();
        }
        // The Exit handler can still reach the windows; their destruction comes after it.
        if (event.kind == RunEventKind::Exit) {
            EXPECT_TRUE(shell.has_window("main"));
        }
    });
    // The code of the first exit stands: the later exit(4) does not replace 3, and the restart
    // request after it is ignored.
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_FALSE(outcome.is_restart_requested);
    ASSERT_EQ(run_events.size(), 2U);
    EXPECT_EQ(run_events[0].kind, RunEventKind::Ready);
    EXPECT_EQ(run_events[1].kind, RunEventKind::Exit);
    EXPECT_EQ(run_events[1].exit_code, 3);
    // By now run has returned, and the window that still existed at Exit has reported its
    // destruction exactly once.
    EXPECT_EQ(destroyed, (std::vector<std::string> { "main" }));
    EXPECT_FALSE(shell.has_window("main"));
}

// GoogleTest needs each TYPED_TEST_P of the suite listed here, so a new test has to be added to
// this list. The including file then instantiates the suite with its own harness.
REGISTER_TYPED_TEST_SUITE_P(ShellConformance, CallReachesTheHandlerWithTheCallingWindowAndItsReplyReachesThePage,
    EveryKindOfAnswerHasItsStatusAndBody, AShellCommandIsCheckedAgainstTheCallingWindow,
    ASettlementFromAnotherThreadReachesThePage, EventsReachOnlyThePagesThatListenInTheOrderSent,
    AnEventAPageEmitsReachesTheListenersOfEveryWindow, ChannelMessagesAreNumberedAndEndedAfterTheCallSettles,
    WindowsShowHideAndCloseAsTheHandlerDecides, ExitEndsTheLoopOnceWithTheRequestedCode);

}
