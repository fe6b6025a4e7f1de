/*
 * Sends desktop notifications over the session bus and keeps the list of those now shown. send()
 * queues a record and requests the bus; on_session_bus() subscribes to the close signal and passes
 * the queue on in order; on_notified() lists an accepted notification and answers. close() makes a
 * similar call, and its reply or the signal takes the entry out. One cancellable covers these
 * calls, so cancelling it in the destructor makes later completions return before they touch the
 * owner's state.
 */
#include "platform/notifications/notifications_dbus.h"

#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "platform/glib/gobject_ptr.h"

namespace zarn::platform::notifications {

using glib::GErrorPtr;
using glib::GObjectPtr;

namespace {

// The notifications shown now; shared with the calls under way and the signal subscription, which
// may outlive the owner by a dispatch.
using ShownList = std::vector<ShownNotification>;

// Holds everything one Notify call needs, so that its completion never reads the owner's state.
// Ownership passes from the waiting queue to the call and back to a unique_ptr in on_notified().
struct PendingNotification {
    NotificationCallback done;
    int call_limit_ms = 0;
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GDBusConnection> bus;
    Notification notification;
    std::shared_ptr<ShownList> shown;
};

// The counterpart for a CloseNotification call, allocated in close() and freed in on_closed().
struct PendingClose {
    NotificationCallback done;
    std::shared_ptr<ShownList> shown;
    std::uint32_t id = 0;
};

constexpr char service_name[] = "org.freedesktop.Notifications";
constexpr char service_path[] = "/org/freedesktop/Notifications";

}

struct NotificationsDbus::State {
    NotificationsDbusTimings timings;
    // Cancelled when the owner goes; then nothing is answered.
    GObjectPtr<GCancellable> cancellable;
    // Notifications waiting for the session bus, in the order they were sent. One bus request
    // serves them all: two requests may complete in either order, which would show two
    // notifications sent one after the other in the wrong order.
    std::deque<std::unique_ptr<PendingNotification>> waiting;
    // True from g_bus_get() until on_session_bus() has taken the queue; a send() in between only
    // queues.
    bool is_bus_requested = false;
    std::shared_ptr<ShownList> shown = std::make_shared<ShownList>();
    // The session bus once it was reached, with the subscription to NotificationClosed on it.
    GObjectPtr<GDBusConnection> bus;
    // Zero means not subscribed, as GIO hands out ids above zero.
    guint closed_subscription = 0;
};

namespace {

bool is_cancelled(GError const* error)
{
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void finish(std::unique_ptr<PendingNotification> pending, std::expected<void, std::string> outcome)
{
    if (pending->done)
        pending->done(std::move(outcome));
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply != nullptr) {
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // Listed before the callback runs, so a callback that calls shown() already sees it.
        pending->shown->push_back(ShownNotification { .id = id, .notification = pending->notification });
    }
    if (is_cancelled(error.get()))
        return;
    if (!error) {
        finish(std::move(pending), {});
        return;
    }
    // Both errors mean that nobody owns the service's name on the bus. That is reported as
    // unavailable, with the shared prefix, and not as a refusal.
    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        finish(std::move(pending),
            std::unexpected(std::string(not_available_prefix) + "no notification service is running"));
        return;
    }
    finish(std::move(pending), std::unexpected(std::string("notify: ") + error.message()));
}

void notify_on(GDBusConnection* connection, std::unique_ptr<PendingNotification> pending)
{
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    Notification const& notification = pending->notification;
    // The 0 asks for a new notification rather than a replacement, and -1 leaves the display time
    // to the service. g_variant_new() consumes both builders and copies the strings.
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", notification.application_name.c_str(), 0U, "",
        notification.title.c_str(), notification.body.c_str(), &actions, &hints, -1);
    pending->bus = GObjectPtr<GDBusConnection>::adopt(G_DBUS_CONNECTION(g_object_ref(connection)));
    // Read into locals first: call arguments are evaluated in no fixed order, and pending is null
    // once release() has run.
    GCancellable* cancellable = pending->cancellable.get();
    int const call_limit_ms = pending->call_limit_ms;
    g_dbus_connection_call(connection, service_name, service_path, service_name, "Notify", arguments,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_limit_ms, cancellable, on_notified, pending.release());
}

// An unknown id removes nothing, so the signal and the close reply can both call this for one
// notification, in either order.
void forget_shown(ShownList& shown, std::uint32_t id)
{
    std::erase_if(shown, [id](ShownNotification const& entry) { return entry.id == id; });
}

// The service closed a notification (expired, dismissed, or closed on our request).
void on_notification_closed(
    GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters, gpointer data)
{
    // g_variant_get() requires a value that fits its format, so a signal of another shape is
    // dropped here.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
        return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    forget_shown(**static_cast<std::shared_ptr<ShownList>*>(data), id);
}

void on_closed(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingClose> pending(static_cast<PendingClose*>(data));
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply != nullptr)
        g_variant_unref(reply);
    if (is_cancelled(error.get()))
        return;
    // After a refused close the entry is not removed here, since the notification may still be on
    // screen.
    if (!error)
        forget_shown(*pending->shown, pending->id);
    if (pending->done)
        pending->done(error
                ? std::expected<void, std::string>(std::unexpected(std::string("close: ") + error.message()))
                : std::expected<void, std::string>());
}

// `data` is the owner's state; it is only touched when the request was not cancelled, that is
// while the owner lives.
void on_session_bus(GObject*, GAsyncResult* result, gpointer data)
{
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    if (is_cancelled(error.get()))
        return;
    auto* state = static_cast<NotificationsDbus::State*>(data);
    // Subscribes once, at the first bus reached and before the first Notify call goes out, so a
    // close signal cannot come before the subscription. The handler gets a heap copy of the shared
    // pointer, which the last argument deletes when the subscription is gone.
    if (bus && state->closed_subscription == 0) {
        state->bus = bus;
        state->closed_subscription
            = g_dbus_connection_signal_subscribe(bus.get(), nullptr, service_name, "NotificationClosed", service_path,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_closed, new std::shared_ptr<ShownList>(state->shown),
                [](gpointer shown) { delete static_cast<std::shared_ptr<ShownList>*>(shown); });
    }
    // The queue is moved out and the flag cleared before the loop, because without a bus the
    // callbacks run right here and may call send() again. Such a send() then starts a request of
    // its own, and a failed bus request is retried by the next send().
    auto waiting = std::move(state->waiting);
    state->waiting.clear();
    state->is_bus_requested = false;
    for (auto& pending : waiting) {
        if (!bus)
            finish(std::move(pending),
                std::unexpected(std::string(not_available_prefix) + "no session bus (" + error.message() + ")"));
        else
            notify_on(bus.get(), std::move(pending));
    }
}

}

NotificationsDbus::NotificationsDbus(NotificationsDbusTimings timings)
    : state_(std::make_unique<State>(State {
        .timings = timings,
        .cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new()),
        .waiting = {},
        .is_bus_requested = false,
        .shown = std::make_shared<ShownList>(),
        .bus = {},
        .closed_subscription = 0,
    }))
{
}

// Cancels first, so completions that come later stay silent, then unsubscribes while state_->bus
// still holds the connection.
NotificationsDbus::~NotificationsDbus()
{
    g_cancellable_cancel(state_->cancellable.get());
    if (state_->closed_subscription != 0)
        g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->closed_subscription);
}

std::vector<ShownNotification> NotificationsDbus::shown() const
{
    return *state_->shown;
}

void NotificationsDbus::close(std::uint32_t id, NotificationCallback done)
{
    auto const& shown = *state_->shown;
    bool const is_shown = std::ranges::any_of(shown, [id](ShownNotification const& entry) { return entry.id == id; });
    if (!is_shown || !state_->bus) {
        // Nothing to take away; answered from the main loop all the same, never from inside close(),
        // and not once the owner is gone.
        struct Later {
            NotificationCallback done;
            // A reference of its own, because the owner may be gone when the idle source runs.
            GObjectPtr<GCancellable> cancellable;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                std::unique_ptr<Later> later(static_cast<Later*>(data));
                if (later->done && !g_cancellable_is_cancelled(later->cancellable.get()))
                    later->done({});
                // The record is freed on return, so the source must not run a second time.
                return G_SOURCE_REMOVE;
            },
            new Later { .done = std::move(done), .cancellable = state_->cancellable }, nullptr);
        return;
    }
    auto* pending = new PendingClose { .done = std::move(done), .shown = state_->shown, .id = id };
    // No reply type is demanded, as the content of the reply is not read. The time limit is the
    // one used for Notify.
    g_dbus_connection_call(state_->bus.get(), service_name, service_path, service_name, "CloseNotification",
        g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(state_->timings.call_limit.count()),
        state_->cancellable.get(), on_closed, pending);
}

void NotificationsDbus::send(Notification const& notification, NotificationCallback done)
{
    auto* pending = new PendingNotification {
        .done = std::move(done),
        .call_limit_ms = static_cast<int>(state_->timings.call_limit.count()),
        .cancellable = state_->cancellable,
        .bus = {},
        .notification = notification,
        .shown = state_->shown,
    };
    // Queued before the flag is checked, so a request under way picks it up: two sends in a row
    // give one g_bus_get() and a queue of two.
    state_->waiting.emplace_back(pending);
    if (state_->is_bus_requested)
        return;
    state_->is_bus_requested = true;
    // A send goes through here even when the bus is already known, so its callback runs from the
    // main loop and not inside send().
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable.get(), on_session_bus, state_.get());
}

}
