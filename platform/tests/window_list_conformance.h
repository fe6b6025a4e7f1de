// What every WindowList answers, run on the fake and on the X11 list against Xvfb with a window
// manager. A driver per implementation makes the windows:
//
//     struct Driver {
//         WindowList& list();
//         // A top-level window with that title (empty: none set), owned by `pid` when given (a
//         // pid from zoom_pid(); otherwise the test's own); shown when `mapped`. Opened after every
//         // earlier window, so it is in front of them.
//         Handle open(std::string title, std::optional<std::uint32_t> pid, bool mapped);
//         void close(Handle window);
//         // A running process whose executable is named "zoom".
//         std::uint32_t zoom_pid();
//     };
//
// A window manager takes a moment to manage or forget a window, so the suite scans until the
// list shows what it waits for (or a generous limit).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/windows/window_list.h"

namespace zarn::platform::windows::conformance {

inline std::vector<TopLevelWindow> list_until(WindowList& list,
    std::function<bool(std::vector<TopLevelWindow> const&)> const& done,
    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto windows = list.list_windows();
    while (!done(windows) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        windows = list.list_windows();
    }
    return windows;
}

// Where the window with that title is in the list; nullopt when it is not there.
inline std::optional<std::size_t> position(std::vector<TopLevelWindow> const& windows, std::string const& title)
{
    auto found = std::find_if(windows.begin(), windows.end(), [&](auto const& w) { return w.title == title; });
    if (found == windows.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - windows.begin());
}

inline std::function<bool(std::vector<TopLevelWindow> const&)> shows(std::vector<std::string> titles)
{
    return [titles](auto const& windows) {
        return std::all_of(
            titles.begin(), titles.end(), [&](const auto& t) { return position(windows, t).has_value(); });
    };
}

inline std::function<bool(std::vector<TopLevelWindow> const&)> lacks(std::string title)
{
    return [title](auto const& windows) { return !position(windows, title); };
}

template <typename Driver>
class WindowListConformance : public ::testing::Test {
protected:
    Driver driver_;
};

TYPED_TEST_SUITE_P(WindowListConformance);

TYPED_TEST_P(WindowListConformance, ListsTitleProcessAndExecutableOfAShownWindow)
{
    const std::uint32_t zoom = this->driver_.zoom_pid();
    this->driver_.open("Zoom Meeting", zoom, true);
    this->driver_.open("Plain notes", std::nullopt, true);
    auto windows = list_until(this->driver_.list(), shows({ "Zoom Meeting", "Plain notes" }));
    auto at = position(windows, "Zoom Meeting");
    ASSERT_TRUE(at);
    EXPECT_EQ(windows[*at].pid, std::optional<std::uint32_t>(zoom));
    EXPECT_EQ(windows[*at].exe, "zoom");
    // Whether a window without an owner of its own is put down to the process that made it is the
    // implementation's to say; it is not zoom's.
    auto other = position(windows, "Plain notes");
    ASSERT_TRUE(other);
    EXPECT_NE(windows[*other].pid, std::optional<std::uint32_t>(zoom));
    EXPECT_NE(windows[*other].exe, "zoom");
}

TYPED_TEST_P(WindowListConformance, HiddenAndUntitledWindowsAreLeftOut)
{
    this->driver_.open("Hidden meeting", std::nullopt, false);
    this->driver_.open("", std::nullopt, true);
    this->driver_.open("Shown marker", std::nullopt, true);
    auto windows = list_until(this->driver_.list(), shows({ "Shown marker" }));
    ASSERT_TRUE(position(windows, "Shown marker"));
    EXPECT_FALSE(position(windows, "Hidden meeting"));
    for (auto const& window : windows)
        EXPECT_FALSE(window.title.empty());
}

TYPED_TEST_P(WindowListConformance, ListsFrontToBackAndForgetsClosedWindows)
{
    this->driver_.open("Back window", std::nullopt, true);
    ASSERT_TRUE(position(list_until(this->driver_.list(), shows({ "Back window" })), "Back window"));
    auto front = this->driver_.open("Front window", std::nullopt, true);
    auto windows = list_until(this->driver_.list(), [](auto const& w) {
        auto f = position(w, "Front window");
        auto b = position(w, "Back window");
        return f && b && *f < *b;
    });
    auto f = position(windows, "Front window");
    auto b = position(windows, "Back window");
    ASSERT_TRUE(f && b);
    EXPECT_LT(*f, *b);

    this->driver_.close(front);
    windows = list_until(this->driver_.list(), lacks("Front window"));
    EXPECT_FALSE(position(windows, "Front window"));
    EXPECT_TRUE(position(windows, "Back window"));
}

REGISTER_TYPED_TEST_SUITE_P(WindowListConformance, ListsTitleProcessAndExecutableOfAShownWindow,
    HiddenAndUntitledWindowsAreLeftOut, ListsFrontToBackAndForgetsClosedWindows);

}
