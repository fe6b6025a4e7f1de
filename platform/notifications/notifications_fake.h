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

    // Every notification sent so far, failed ones too.
    std::vector<Notification> const& sent() const { return sent_; }
    // The answer instead of success from now on; none: success again.
    void fail_with(std::optional<std::string> error) { error_ = std::move(error); }

private:
    Post post_;
    std::vector<Notification> sent_;
    std::optional<std::string> error_;
};

}
