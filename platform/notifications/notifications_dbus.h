// Notifications through the freedesktop notification service (org.freedesktop.Notifications on the
// session bus), which is what notification libraries speak, over GIO's D-Bus client. The answers
// arrive through GLib's main loop, which the GTK shell runs on the UI thread.
//
// Destroying it cancels what is under way: those notifications and closes are never answered.
//
// Thread rules: those of Notifications (notifications.h); the UI thread is the one running GLib's
// default main context.
#pragma once

#include <chrono>
#include <memory>

#include "platform/notifications/notifications.h"

namespace zarn::platform::notifications {

struct NotificationsDbusTimings {
    // How long the service may take to accept a notification.
    std::chrono::milliseconds call_limit { 5'000 };
};

class NotificationsDbus final : public Notifications {
public:
    explicit NotificationsDbus(NotificationsDbusTimings timings = {});
    ~NotificationsDbus() override;

    NotificationsDbus(NotificationsDbus const&) = delete;
    NotificationsDbus& operator=(NotificationsDbus const&) = delete;

    void send(Notification const& notification, NotificationCallback done) override;
    // Shown: accepted (the Notify reply's id) and no NotificationClosed signal or close since.
    std::vector<ShownNotification> shown() const override;
    // CloseNotification with the id.
    void close(std::uint32_t id, NotificationCallback done) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}
