/*
 * Runs the shared notification suite on the in-memory fake. The fake hands its answers to a queue
 * instead of giving them at once, and settle empties that queue, which stands for the UI thread.
 * No clock or second thread is involved.
 */
#include "platform/notifications/notifications_fake.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/tests/notifications_conformance.h"

namespace zarn::platform::notifications::test {
namespace {

class FakeHarness {
public:
    Notifications& notifications() { return fake_; }
    std::vector<Notification> received() const { return fake_.sent(); }
    void stop_service() { fake_.fail_with(std::string(not_available_prefix) + "no notification service is running"); }
    std::vector<std::uint32_t> closed() const { return fake_.closed(); }
    void close_by_service(std::uint32_t id) { fake_.closed_by_service(id); }
    bool settle(std::function<bool()> const& is_done)
    {
        while (!queue_.empty()) {
            auto work = std::move(queue_.front());
            // Taken off before it runs, because the work may queue more, which this loop then also
            // runs.
            queue_.pop_front();
            work();
        }
        return is_done();
    }
    void idle()
    {
        (void)settle([] { return true; });
    }

private:
    std::deque<std::function<void()>> queue_;
    NotificationsFake fake_ { [this](std::function<void()> work) { queue_.push_back(std::move(work)); } };
};

}

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, NotificationsConformance, FakeHarness);

}
