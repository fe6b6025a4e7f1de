#include "platform/notifications/notifications_fake.h"

#include <utility>

namespace zarn::platform::notifications {

NotificationsFake::NotificationsFake(Post post)
    : post_(std::move(post))
{
}

void NotificationsFake::send(Notification const& notification, NotificationCallback done)
{
    sent_.push_back(notification);
    std::expected<void, std::string> outcome;
    if (error_)
        outcome = std::unexpected(*error_);
    post_([done = std::move(done), outcome] {
        if (done)
            done(outcome);
    });
}

}
