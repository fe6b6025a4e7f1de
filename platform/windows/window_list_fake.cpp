/*
 * Answers each scan with a copy of the windows last set, and counts it under the same lock that
 * guards the list.
 */
#include "platform/windows/window_list_fake.h"

namespace zarn::platform::windows {

std::vector<TopLevelWindow> WindowListFake::list_windows()
{
    std::lock_guard lock(mutex_);
    ++scans_;
    return windows_;
}

void WindowListFake::set(std::vector<TopLevelWindow> windows)
{
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}

std::size_t WindowListFake::scan_count() const
{
    std::lock_guard lock(mutex_);
    return scans_;
}

}
