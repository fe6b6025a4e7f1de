#include "platform/notifications/notifications_dbus.h"

#include <gio/gio.h>

#include <deque>
#include <utility>

#include "platform/glib/gobject_ptr.h"

namespace zarn::platform::notifications {

using glib::GErrorPtr;
using glib::GObjectPtr;

namespace {

struct PendingNotification {
    NotificationCallback done;
    int call_limit_ms = 0;
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GDBusConnection> bus;
    Notification notification;
};

}

struct NotificationsDbus::State {
    NotificationsDbusTimings timings;
    // Cancelled when the owner goes; then nothing is answered.
    GObjectPtr<GCancellable> cancellable;
    // Notifications waiting for the session bus, in the order they were sent. One bus request
    // serves them all: two requests may complete in either order, which would show two
    // notifications sent one after the other in the wrong order.
    std::deque<std::unique_ptr<PendingNotification>> waiting;
    bool is_bus_requested = false;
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
    if (reply != nullptr)
        g_variant_unref(reply);
    if (is_cancelled(error.get()))
        return;
    if (!error) {
        finish(std::move(pending), {});
        return;
    }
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
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", notification.application_name.c_str(), 0U, "",
        notification.title.c_str(), notification.body.c_str(), &actions, &hints, -1);
    pending->bus = GObjectPtr<GDBusConnection>::adopt(G_DBUS_CONNECTION(g_object_ref(connection)));
    GCancellable* cancellable = pending->cancellable.get();
    int const call_limit_ms = pending->call_limit_ms;
    g_dbus_connection_call(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        call_limit_ms, cancellable, on_notified, pending.release());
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
    }))
{
}

NotificationsDbus::~NotificationsDbus()
{
    g_cancellable_cancel(state_->cancellable.get());
}

void NotificationsDbus::send(Notification const& notification, NotificationCallback done)
{
    auto* pending = new PendingNotification {
        .done = std::move(done),
        .call_limit_ms = static_cast<int>(state_->timings.call_limit.count()),
        .cancellable = state_->cancellable,
        .bus = {},
        .notification = notification,
    };
    state_->waiting.emplace_back(pending);
    if (state_->is_bus_requested)
        return;
    state_->is_bus_requested = true;
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable.get(), on_session_bus, state_.get());
}

}
