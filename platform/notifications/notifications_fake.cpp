/*
 * Acts as an in-memory notification service: send() records each notification and either lists it
 * or takes the set error, and answers are posted instead of called directly.
 */
#include "platform/notifications/notifications_fake.h"

#include <utility>
#include <vector>

namespace zarn::platform::notifications {

NotificationsFake::NotificationsFake(Post post)
    : post_(std::move(post))
{
}

void NotificationsFake::send(Notification const& notification, NotificationCallback done)
{
    sent_.push_back(notification);
    // The outcome is fixed now, so a later fail_with() does not change a queued answer. A failed
    // send uses up no id: success, failure, success gives 1 and 2.
    std::expected<void, std::string> outcome;
    if (error_)
        outcome = std::unexpected(*error_);
    else
        shown_.push_back(ShownNotification { .id = ++last_id_, .notification = notification });
    post_([done = std::move(done), outcome] {
        if (done)
            done(outcome);
    });
}

void NotificationsFake::close(std::uint32_t id, NotificationCallback done)
{
    // As the service client does: only a shown notification is asked to close.
    if (std::erase_if(shown_, [id](ShownNotification const& shown) { return shown.id == id; }) > 0)
        closed_.push_back(id);
    post_([done = std::move(done)] {
        if (done)
            done({});
    });
}

// Leaves closed_ alone; a later close() of this id still succeeds, unrecorded.
void NotificationsFake::closed_by_service(std::uint32_t id)
{
    std::erase_if(shown_, [id](ShownNotification const& shown) { return shown.id == id; });
}

}
