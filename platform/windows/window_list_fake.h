// A window list for tests: answers what the test set and counts the scans. Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>

#include "platform/windows/window_list.h"

namespace zarn::platform::windows {

class WindowListFake final : public WindowList {
public:
    std::vector<TopLevelWindow> list_windows() override;

    void set(std::vector<TopLevelWindow> windows);
    std::size_t scan_count() const;

private:
    mutable std::mutex mutex_;
    std::vector<TopLevelWindow> windows_;
    std::size_t scans_ = 0;
};

}
