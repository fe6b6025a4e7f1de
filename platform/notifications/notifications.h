// Desktop notifications. A shell owns the notifications of its session (Shell::notifications()):
// the freedesktop notification service on the session bus (notifications_dbus.h), and for tests
// the recording fake (notifications_fake.h), which the test shell uses too. Both pass
// tests/notifications_conformance.h.
//
// A notification is answered exactly once, through its callback, with the service's acceptance or
// an error: "notifications are not available: {why}" when the session has no notification service
// (or no session bus), "notify: {cause}" when the service refused it. Once the owner is gone,
// nothing more is answered.
//
// An accepted notification is shown under the id the service gave it until the service says it
// closed it (the user dismissed it, it expired) or until close() takes it away; shown() lists those.
// A close is answered like a notification; "close: {cause}" when the service refused it. Closing
// an id that is not shown (any more) succeeds without asking the service.
//
// Thread rules: UI thread only; other threads post() a closure to the shell that calls it. The
// callback runs on the UI thread, never from inside send().
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::notifications {

// How every "no service" answer starts.
inline constexpr std::string_view not_available_prefix = "notifications are not available: ";

struct Notification {
    // The application's name as the notification shows it.
    std::string application_name {};
    std::string title {};
    std::string body {};
};

// A notification the service shows, under the id it gave it.
struct ShownNotification {
    std::uint32_t id = 0;
    Notification notification {};
};

using NotificationCallback = std::function<void(std::expected<void, std::string> outcome)>;

class Notifications {
public:
    virtual ~Notifications() = default;

    virtual void send(Notification const& notification, NotificationCallback done) = 0;
    // The notifications sent through this object that are shown now, in the order they were sent.
    virtual std::vector<ShownNotification> shown() const = 0;
    virtual void close(std::uint32_t id, NotificationCallback done) = 0;
};

}
