// Notifications for tests: every notification is recorded and succeeds, or fails with the text set
// by fail_with(); the outcome is answered through `post` (the shell's UI queue), later, as the
// service's would be. The test shell uses it as its notification service too.
//
// Thread rules: those of Notifications (notifications.h).
//
// The program never constructs it.
#pragma once

#include <optional>
#include <vector>

#include "platform/notifications/notifications.h"

namespace zarn::platform::notifications {

class NotificationsFake final : public Notifications {
public:
    using Post = std::function<void(std::function<void()> work)>;

    explicit NotificationsFake(Post post);

    void send(Notification const& notification, NotificationCallback done) override;
    // Accepted notifications are shown under the ids 1, 2, … in the order sent.
    std::vector<ShownNotification> shown() const override { return shown_; }
    void close(std::uint32_t id, NotificationCallback done) override;

    // The service closed notification `id` by itself (the user dismissed it).
    void closed_by_service(std::uint32_t id);
    // Every shown id given to close(), in order (what the service would have been asked).
    std::vector<std::uint32_t> const& closed() const { return closed_; }

    // Every notification sent so far, failed ones too.
    std::vector<Notification> const& sent() const { return sent_; }
    // The answer instead of success from now on; none: success again.
    void fail_with(std::optional<std::string> error) { error_ = std::move(error); }

private:
    Post post_;
    std::vector<Notification> sent_;
    std::vector<ShownNotification> shown_;
    std::vector<std::uint32_t> closed_;
    std::uint32_t last_id_ = 0;
    std::optional<std::string> error_;
};

}
