/*
 * Checks where the recorder bar goes, which window options it gets and how page commands show,
 * keep and remove it. The placement tests compare plain return values; the others send commands
 * with reply() and then read the shell's windows, emitted events and notifications. Work that a
 * request posts is run with run_posted() before the tests look, while show_recorder_bar and
 * recorder_bar_hide are checked straight after the call.
 */
#include "desktop/recorder_bar/recorder_bar.h"

#include <gtest/gtest.h>

#include "desktop/tests/tray_ui_fixture.h"

namespace zarn::desktop::test {
namespace {

using platform::shell::LogicalPosition;
using platform::shell::Monitor;

TEST(RecorderBarPlacement, LeftEdgeOfThePrimaryMonitorCentredVertically)
{
    // The monitor's braces hold position, size and scale. Position and size are already logical,
    // so the scale must not divide them again.
    struct Case {
        std::string_view name;
        Monitor monitor;
        LogicalPosition expected;
    };
    // The expected y is the monitor's own y plus half of what its height leaves beside the bar's
    // 328: 0 + (1080 - 328) / 2 = 376, and -1080 + 376 = -704. A height of 1025 gives 348.5, which
    // goes up to 349. A height of 300 gives -14: the result is not clamped, so the bar overhangs
    // equally at top and bottom.
    std::vector<Case> const cases {
        { "1080 physical pixels at scale 1", { { 0, 0 }, { 1920, 1080 }, 1.0 }, { 0, 376 } },
        // 1080 physical pixels at 1.5 are 720 logical ones.
        { "1080 physical pixels at scale 1.5", { { 0, 0 }, { 1280, 720 }, 1.5 }, { 0, 196 } },
        { "an odd height rounds to the nearest pixel", { { 0, 0 }, { 1280, 1025 }, 1.0 }, { 0, 349 } },
        { "a primary monitor right of another one", { { 1920, 0 }, { 2560, 1440 }, 2.0 }, { 1920, 556 } },
        { "a primary monitor above another one", { { 0, -1080 }, { 1920, 1080 }, 1.0 }, { 0, -704 } },
        { "a monitor lower than the bar", { { 0, 0 }, { 640, 300 }, 1.0 }, { 0, -14 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(recorder_bar_position(c.monitor), c.expected) << c.name;
}

TEST(RecorderBarPlacement, TheWindowIsAFramelessUnfocusedStripOutsideTheTaskbar)
{
    auto const options = recorder_bar_window_options("QzX Recording");
    EXPECT_EQ(options.label, "recorder-bar");
    EXPECT_EQ(options.page, "recorder-bar.html");
    EXPECT_EQ(options.title, "QzX Recording");
    EXPECT_EQ(options.size, (platform::shell::LogicalSize { 52, 328 }));
    EXPECT_FALSE(options.is_resizable);
    EXPECT_FALSE(options.has_decorations);
    EXPECT_TRUE(options.is_transparent);
    EXPECT_TRUE(options.is_always_on_top);
    EXPECT_FALSE(options.is_in_taskbar);
    EXPECT_FALSE(options.takes_focus);
    EXPECT_FALSE(options.is_visible);
}

class RecorderBar : public ShellUiFixture { };

TEST_F(RecorderBar, AManualStartShowsTheBarAtItsPlaceAndIsTakenOnce)
{
    shell_->set_primary_monitor(Monitor { { 0, 0 }, { 1920, 1080 }, 1.0 });
    EXPECT_EQ(reply("recorder_take_manual_start"), Value(false));
    EXPECT_EQ(reply("recorder_request_manual_start"), Value());
    EXPECT_EQ(reply("recorder_request_manual_start"), Value());
    shell_->run_posted();

    auto const* bar = shell_->window(recorder_bar_label);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->title, "QzX Recording");
    EXPECT_EQ(bar->size, (platform::shell::LogicalSize { 52, 328 }));
    EXPECT_EQ(bar->position, (LogicalPosition { 0, 376 }));
    EXPECT_TRUE(bar->is_visible);
    EXPECT_FALSE(bar->is_focused);
    EXPECT_EQ(shell_->window_labels(), (std::vector<std::string> { "main", "recorder-bar" }));
    EXPECT_EQ(event_names(), (std::vector<std::string> { "recorder:manual-start", "recorder:manual-start" }));

    // Both requests set the same flag rather than adding to a count, so the first take clears it
    // and the second finds nothing.
    EXPECT_EQ(reply("recorder_take_manual_start"), Value(true));
    EXPECT_EQ(reply("recorder_take_manual_start"), Value(false));
}

TEST_F(RecorderBar, RequestsThatRaceBuildOneBar)
{
    // The two calls may overlap in either order; the third comes after both have returned. Only
    // then is posted work run, and one label must still give one window.
    std::thread first([this] { spawn_recorder_bar_thread(*ui_); });
    std::thread second([this] { spawn_recorder_bar_thread(*ui_); });
    first.join();
    second.join();
    spawn_recorder_bar_thread(*ui_);
    shell_->run_posted();
    EXPECT_EQ(shell_->window_labels(), (std::vector<std::string> { "main", "recorder-bar" }));
}

TEST_F(RecorderBar, AnExistingBarIsLeftAsItIs)
{
    show_recorder_bar(*ui_);
    // Position and size are moved away from the usual 0, 376 and 52 x 328, so a rebuilt or
    // re-placed bar would show up in the checks below.
    ASSERT_TRUE(shell_->minimize_window(recorder_bar_label));
    ASSERT_TRUE(shell_->set_window_position(recorder_bar_label, { 300, 40 }));
    ASSERT_TRUE(shell_->set_window_size(recorder_bar_label, { 320, 328 }));

    reply("recorder_request_manual_start");
    shell_->run_posted();
    auto const* bar = shell_->window(recorder_bar_label);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->is_minimized);
    EXPECT_EQ(bar->position, (LogicalPosition { 300, 40 }));
    EXPECT_EQ(bar->size, (platform::shell::LogicalSize { 320, 328 }));
}

TEST_F(RecorderBar, AClosedBarIsBuiltAnewAtTheLeftEdge)
{
    show_recorder_bar(*ui_);
    ASSERT_TRUE(shell_->set_window_position(recorder_bar_label, { 300, 40 }));
    EXPECT_EQ(reply("recorder_bar_hide"), Value());
    EXPECT_EQ(shell_->window(recorder_bar_label), nullptr);
    // Hiding without a bar is no error.
    EXPECT_EQ(reply("recorder_bar_hide"), Value());

    show_recorder_bar(*ui_);
    auto const* bar = shell_->window(recorder_bar_label);
    ASSERT_NE(bar, nullptr);
    // Back at the computed place, not at 300, 40: closing the window forgets where it was moved.
    // No monitor is set in this test, so 376 depends on the fixture's own primary monitor.
    EXPECT_EQ(bar->position, (LogicalPosition { 0, 376 }));
    EXPECT_TRUE(bar->is_visible);
}

TEST_F(RecorderBar, WithoutAKnownMonitorTheBarIsShownWhereTheShellPutsIt)
{
    shell_->set_primary_monitor(std::nullopt);
    show_recorder_bar(*ui_);
    auto const* bar = shell_->window(recorder_bar_label);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->position, std::nullopt);
    EXPECT_TRUE(bar->is_visible);
}

TEST_F(RecorderBar, ABlockedRecordingTurnsTheRequestIntoANotification)
{
    blocked_reason_ = "Recording is disabled by your administrator";
    EXPECT_EQ(reply("recorder_request_manual_start"), Value());
    shell_->run_posted();
    ASSERT_EQ(shell_->notifications().sent().size(), 1u);
    EXPECT_EQ(shell_->notifications().sent()[0].title, "QzX");
    EXPECT_EQ(shell_->notifications().sent()[0].body, "Recording is disabled by your administrator");
    EXPECT_EQ(shell_->notifications().sent()[0].application_name, "Quillomert");
    // The notification replaces what a request otherwise does: no window, no event and no flag
    // left for a later take.
    EXPECT_EQ(shell_->window(recorder_bar_label), nullptr);
    EXPECT_TRUE(shell_->emitted().empty());
    EXPECT_EQ(reply("recorder_take_manual_start"), Value(false));

    // A failing notification service is no error for the page.
    shell_->notifications().fail_with("notifications are not available: no bus");
    EXPECT_EQ(reply("recorder_request_manual_start"), Value());
}

}
}
