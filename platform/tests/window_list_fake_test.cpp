// The fake window list passes the same suite as the X11 one, with a driver that plays the desktop.
#include "platform/windows/window_list_fake.h"

#include <gtest/gtest.h>

#include "platform/tests/window_list_conformance.h"

namespace zarn::platform::windows {
namespace {

// Keeps each opened window in `windows`, closed ones included, and hands the fake a freshly built
// list after each change.
struct FakeDriver {
    using Handle = std::size_t;
    struct Shown {
        TopLevelWindow window;
        bool mapped = false;
        bool open = true;
    };

    WindowList& list() { return fake; }
    Handle open(std::string title, std::optional<std::uint32_t> pid, bool mapped)
    {
        // An absent pid compares unequal to `zoom`, so such a window gets an empty exe.
        TopLevelWindow window { std::move(title), pid, pid == zoom ? "zoom" : "" };
        windows.push_back({ std::move(window), mapped });
        update();
        // The index stays valid as a handle because close() marks an entry and never erases one.
        return windows.size() - 1;
    }
    void close(Handle handle)
    {
        windows[handle].open = false;
        update();
    }
    std::uint32_t zoom_pid() { return zoom; }
    void update()
    {
        std::vector<TopLevelWindow> visible;
        // Newest first, so the window opened last is in front: open A, B and C, close B, and the
        // list is C, A.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if (it->open && it->mapped && !it->window.title.empty())
                visible.push_back(it->window);
        }
        fake.set(std::move(visible));
    }

    static constexpr std::uint32_t zoom = 4242;
    WindowListFake fake;
    std::vector<Shown> windows;
};

TEST(WindowListFake, AnswersWhatWasSetAndCountsScans)
{
    WindowListFake fake;
    EXPECT_TRUE(fake.list_windows().empty());
    std::vector<TopLevelWindow> windows { { "Zoom Meeting", 7, "zoom" } };
    fake.set(windows);
    EXPECT_EQ(fake.list_windows(), windows);
    // The two list_windows() calls above are the scans; set() does not count.
    EXPECT_EQ(fake.scan_count(), 2u);
}

}
}

namespace zarn::platform::windows::conformance {
using FakeImplementations = ::testing::Types<zarn::platform::windows::FakeDriver>;
INSTANTIATE_TYPED_TEST_SUITE_P(WindowListFake, WindowListConformance, FakeImplementations);
}
