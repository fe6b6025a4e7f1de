/*
 * Drives the tray from both sides over the in-memory shell. Page commands pass through the
 * dispatcher and change the fake tray's menu, icon and title; clicks on its entries come back as
 * events, window changes or calls to the recording hooks. Work posted to the UI thread waits until
 * run_posted() runs it, so several tests check the state both before and after that call. The last
 * tests follow the recorder bar, which the tray can open and which a reset or signing out closes.
 */
#include <gtest/gtest.h>

#include "common/json/json_writer.h"
#include "desktop/recorder_bar/recorder_bar.h"
#include "desktop/tests/tray_ui_fixture.h"
#include "desktop/tray/tray_icons.h"

namespace zarn::desktop::test {
namespace {

using platform::shell::TrayMenuEntryKind;

// Reduces a menu to its ids, for tests where the texts do not matter; separators become "-".
std::vector<std::string> ids(platform::shell::TrayMenu const& menu)
{
    std::vector<std::string> out;
    for (auto const& entry : menu)
        out.push_back(entry.kind == TrayMenuEntryKind::Separator ? "-" : entry.id);
    return out;
}

// Starts each test with the main tray in place. The assertion is fatal in SetUp, so the test body
// is skipped when the tray could not be made.
class TrayUi : public ShellUiFixture {
protected:
    void SetUp() override { ASSERT_TRUE(create_main_tray(*ui_)); }
};

// Leaves the tray unmade, so that a test can watch its creation fail first.
class TrayUiSetup : public ShellUiFixture { };

TEST_F(TrayUiSetup, MakesTrayMainIdleWithTheFixedEntriesAndReportsAFailure)
{
    // The failure applies to one attempt: the second create_main_tray below succeeds without this
    // being cleared. The factory's text must reach the caller unchanged, and no tray may be left
    // behind.
    trays_->fail_with = "tray: the display is not open";
    auto failed = create_main_tray(*ui_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "tray: the display is not open");
    EXPECT_EQ(ui_->tray(), nullptr);

    // Before the tray exists the tray commands do nothing and still answer null.
    EXPECT_EQ(reply("update_tray", Value { { "model", Value::object() } }), Value());
    EXPECT_EQ(reply("set_tray_title", Value { { "title", "x" } }), Value());

    ASSERT_TRUE(create_main_tray(*ui_));
    EXPECT_EQ(tray().id(), "main");
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Idle));
    EXPECT_EQ(ids(tray().menu()), (std::vector<std::string> { "tray.checkupdates", "tray.toggle", "tray.quit" }));
    EXPECT_EQ(tray().title(), "");
}

TEST_F(TrayUi, UpdateTrayRebuildsMenuIconAndTitleFromEachModel)
{
    // Recording and a pending link are both set, so the icon also shows which of them wins.
    EXPECT_EQ(reply("update_tray",
                  Value { { "model",
                      Value { { "authenticated", true }, { "recording", true }, { "pendingLink", true },
                          { "menubarTitle", "Standup in 5 min" } } } }),
        Value());
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Recording));
    EXPECT_EQ(tray().title(), "Standup in 5 min");
    ASSERT_NE(tray().entry("tray.autopilot"), nullptr);
    EXPECT_EQ(tray().entry("tray.autopilot")->text, "QzX is taking notes…");

    // A model replaces the previous one and is not merged into it: this one names neither a
    // recording nor a title, so the icon changes to the link's and the title is cleared.
    reply("update_tray", Value { { "model", Value { { "pendingLink", true } } } });
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Link));
    EXPECT_EQ(tray().title(), "");

    reply("update_tray", Value { { "model", Value::object() } });
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Idle));
    EXPECT_EQ(ids(tray().menu()), (std::vector<std::string> { "tray.checkupdates", "tray.toggle", "tray.quit" }));

    // The title can also be set on its own, without a model; null clears it.
    reply("set_tray_title", Value { { "title", "Review in 1 h" } });
    EXPECT_EQ(tray().title(), "Review in 1 h");
    reply("set_tray_title", Value { { "title", nullptr } });
    EXPECT_EQ(tray().title(), "");
}

TEST_F(TrayUi, AMalformedModelIsAnArgumentErrorAndChangesNothing)
{
    reply("update_tray", Value { { "model", Value { { "authenticated", true }, { "menubarTitle", "Kept" } } } });
    auto const menu_before = tray().menu();
    // Counting the changes also catches an icon that was set again to the same image, which
    // comparing icons would miss.
    int const icon_changes = tray().icon_changes();

    // "recording" is valid here and would change the icon, but the meeting lacks its time label.
    // The whole model must be read before any part of it is applied.
    auto refused = call("update_tray",
        Value { { "model", Value { { "recording", true }, { "nextMeeting", Value { { "title", "Standup" } } } } } });
    ASSERT_NE(refused->reply().status, 200);
    // The reader's own text follows a prefix that names the argument and the command.
    EXPECT_EQ(refused->body(), Value("invalid args `model` for command `update_tray`: missing field `timeLabel`"));
    EXPECT_EQ(tray().menu(), menu_before);
    EXPECT_EQ(tray().icon_changes(), icon_changes);
    EXPECT_EQ(tray().title(), "Kept");
}

TEST_F(TrayUi, ARefusedMenuKeepsThePreviousOneWhileIconAndTitleFollowTheModel)
{
    auto const menu_before = tray().menu();
    // The page still gets a null reply with status 200 although the menu was refused. The old menu
    // stays, while the icon and title are applied independently of it.
    tray().fail_next_menu_with("menu refused");
    EXPECT_EQ(
        reply("update_tray",
            Value { { "model", Value { { "authenticated", true }, { "recording", true }, { "menubarTitle", "T" } } } }),
        Value());
    EXPECT_EQ(tray().menu(), menu_before);
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Recording));
    EXPECT_EQ(tray().title(), "T");
}

TEST_F(TrayUi, MenuClicksBecomeEventsOrActions)
{
    reply("update_tray",
        Value { { "model",
            Value { { "authenticated", true }, { "autopilot", false }, { "upcoming", Value::array({ "9:00 Standup" }) },
                { "nextMeeting",
                    Value { { "title", "T" }, { "timeLabel", "L" }, { "joinLabel", "Join" },
                        { "joinUrl", "https://x" } } } } } });
    ASSERT_TRUE(shell_->hide_window("main"));

    struct Case {
        std::string_view id;
        std::vector<std::string> events;
        bool shows_main;
    };
    // A meeting's title and the upcoming lines are enabled, so the click itself succeeds, yet they
    // cause no event. Checking for updates is the one case that also shows the main window, so
    // that its event meets a visible page.
    std::vector<Case> const cases {
        { "tray.join", { "tray:join" }, false },
        { "tray.eventnames", { "tray:toggle-event-names" }, false },
        { "tray.autopilot_enabled", { "tray:toggle-autopilot" }, false },
        { "tray.meeting_title", {}, false },
        { "tray.upcoming.0", {}, false },
        { "tray.checkupdates", { "tray:check-updates" }, true },
    };
    for (auto const& c : cases) {
        // Hidden again for each case, so that a window shown by one click does not count for the
        // next.
        ASSERT_TRUE(shell_->hide_window("main"));
        // The shell's list of events keeps growing, so each case looks only at those added after
        // this point.
        auto const before = shell_->emitted().size();
        EXPECT_TRUE(tray().click(c.id)) << c.id;
        shell_->run_posted();
        auto const emitted = shell_->emitted();
        std::vector<std::string> events;
        for (auto index = before; index < emitted.size(); ++index) {
            events.push_back(emitted[index].event);
            EXPECT_EQ(emitted[index].payload, Value()) << c.id;
        }
        EXPECT_EQ(events, c.events) << c.id;
        EXPECT_EQ(shell_->window("main")->is_visible, c.shows_main) << c.id;
    }
    // Disabled lines cannot be clicked.
    EXPECT_FALSE(tray().click("tray.meeting_time"));
    // Checked before quitting too, which proves that none of the earlier clicks requested the
    // exit.
    EXPECT_FALSE(shell_->is_exit_requested());
    EXPECT_TRUE(tray().click("tray.quit"));
    EXPECT_TRUE(shell_->is_exit_requested());
}

TEST_F(TrayUi, TheLinkEntryShowsTheMainWindow)
{
    // No sign-in is needed for this entry. Its click acts on the window directly, so no event is
    // expected.
    reply("update_tray", Value { { "model", Value { { "pendingLink", true } } } });
    ASSERT_TRUE(shell_->hide_window("main"));
    EXPECT_TRUE(tray().click("tray.linkrecording"));
    EXPECT_TRUE(shell_->window("main")->is_visible);
    EXPECT_TRUE(shell_->emitted().empty());
}

TEST_F(TrayUi, ShowHideHidesAVisibleWindowAndBringsBackAHiddenOrMinimizedOne)
{
    // The fixture's main window starts out visible, so the first click hides it and the second
    // shows and focuses it.
    EXPECT_TRUE(tray().click("tray.toggle"));
    EXPECT_FALSE(shell_->window("main")->is_visible);

    EXPECT_TRUE(tray().click("tray.toggle"));
    EXPECT_TRUE(shell_->window("main")->is_visible);
    EXPECT_TRUE(shell_->window("main")->is_focused);

    // A minimized window counts as not shown: the toggle must restore it rather than hide it.
    ASSERT_TRUE(shell_->minimize_window("main"));
    EXPECT_TRUE(tray().click("tray.toggle"));
    EXPECT_TRUE(shell_->window("main")->is_visible);
    EXPECT_FALSE(shell_->window("main")->is_minimized);
}

TEST_F(TrayUi, TheAutoRecordEntryStopsARecordingOffTheUiThreadOrRequestsAStart)
{
    reply("update_tray", Value { { "model", Value { { "authenticated", true }, { "recording", true } } } });
    // The click asks the hook, not the last model, whether a recording runs. Further down this
    // flag alone is reset, with no new update_tray, and the same entry then requests a start.
    is_recording_ = true;
    EXPECT_TRUE(tray().click("tray.autopilot"));
    // Handed to the blocking pool, not run on the UI thread.
    EXPECT_EQ(stops_, 0);
    ASSERT_EQ(blocking_work_.size(), 1u);
    // The test plays the blocking pool here; until this call the stop hook has not run.
    blocking_work_.front()();
    EXPECT_EQ(stops_, 1);
    shell_->run_posted();
    EXPECT_FALSE(shell_->window(recorder_bar_label));
    EXPECT_TRUE(shell_->emitted().empty());

    is_recording_ = false;
    EXPECT_TRUE(tray().click("tray.autopilot"));
    shell_->run_posted();
    EXPECT_TRUE(shell_->window(recorder_bar_label));
    EXPECT_EQ(event_names(), (std::vector<std::string> { "recorder:manual-start" }));
    // The request is kept as well as emitted, so a page can still collect it with this command
    // after the event has gone out.
    EXPECT_EQ(reply("recorder_take_manual_start"), Value(true));
}

TEST_F(TrayUi, RecordingIconFromAnotherThreadWaitsForTheUiThread)
{
    // Joining first makes sure that the change has been posted before the icon is checked, so an
    // idle icon below means waiting and not a race.
    std::thread([this] { set_tray_recording_icon(*ui_, true); }).join();
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Idle));
    shell_->run_posted();
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Recording));
    // On the UI thread it applies at once.
    set_tray_recording_icon(*ui_, false);
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Idle));
}

TEST_F(TrayUi, ResetAfterARecordingIdlesTheIconDestroysTheBarThenReportsIdle)
{
    set_tray_recording_icon(*ui_, true);
    show_recorder_bar(*ui_);
    ASSERT_TRUE(shell_->window(recorder_bar_label));

    // When the bar goes, the icon is idle already and the state is not reported yet.
    std::optional<std::pair<bool, std::size_t>> at_bar_destroyed;
    // The watcher runs at the moment the bar is destroyed and records whether the icon is idle and
    // how many events were emitted. This is what proves the order, since the end state would look
    // the same for any order.
    watch_window_events_ = [&](std::string_view label, platform::shell::WindowEvent& event) {
        if (label == recorder_bar_label && event.kind() == platform::shell::WindowEventKind::Destroyed)
            at_bar_destroyed.emplace(tray().icon() == tray_icon(TrayIconKind::Idle), shell_->emitted().size());
    };

    // Posted from the recording's thread, as the stop does.
    std::thread([this] { reset_recording_ui(*ui_); }).join();
    // The reset was posted from the other thread, so the bar is still open until the queue runs.
    EXPECT_TRUE(shell_->window(recorder_bar_label));
    shell_->run_posted();

    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Idle));
    EXPECT_FALSE(shell_->window(recorder_bar_label));
    // Expects an idle icon and zero events. If the bar was never destroyed, the optional is empty
    // and the comparison fails.
    EXPECT_EQ(at_bar_destroyed, std::make_pair(true, std::size_t { 0 }));
    auto const emitted = shell_->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "recording:state");
    // Compared as text, so the order of the members and the explicit nulls are fixed too.
    EXPECT_EQ(common::json::write(emitted[0].payload),
        R"({"active":false,"phase":"idle","started_at_ms":null,"session_id":null,"wav_path":null,"detected_platform":null,"detected_title":null})");
}

TEST_F(TrayUi, TheResetWithoutStateLeavesTheEventToItsCaller)
{
    set_tray_recording_icon(*ui_, true);
    show_recorder_bar(*ui_);
    // Called on the UI thread, it takes effect at once, without run_posted(). Unlike
    // reset_recording_ui it emits no "recording:state".
    reset_tray_and_recorder_bar(*ui_);
    EXPECT_EQ(tray().icon(), tray_icon(TrayIconKind::Idle));
    EXPECT_EQ(shell_->window(recorder_bar_label), nullptr);
    EXPECT_TRUE(shell_->emitted().empty());
}

TEST_F(TrayUi, SigningOutClosesTheRecorderBarAndSigningInLeavesIt)
{
    show_recorder_bar(*ui_);
    // Signing in must leave an open bar alone; only the change to false below closes it.
    EXPECT_EQ(reply("set_authenticated", Value { { "authed", true } }), Value());
    EXPECT_TRUE(shell_->window(recorder_bar_label));
    EXPECT_EQ(reply("set_authenticated", Value { { "authed", false } }), Value());
    EXPECT_FALSE(shell_->window(recorder_bar_label));
    // The tray is not touched.
    EXPECT_EQ(tray().menu_changes(), 0);
}

}
}
