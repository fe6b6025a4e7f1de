/*
 * Runs the shared notification suite against the D-Bus client, with the harness acting as the
 * desktop's service. It takes two runs of the binary: the plain test starts a private bus and
 * launches the binary again with the bus address in an environment variable, and in that second
 * run the suite no longer skips. There a client's call crosses the bus to on_method_call, which
 * records it and replies, and close signals travel back. The service's handler runs on the test's
 * own thread, so it answers only while settle or idle turns the default main context.
 */
#include "platform/notifications/notifications_dbus.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>

#include "common/process/run_to_completion.h"
#include "platform/glib/gobject_ptr.h"
#include "platform/tests/notifications_conformance.h"
#include "testing/keyring_daemon.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"

namespace zarn::platform::notifications::test {
namespace {

using namespace std::chrono_literals;

// Set in the fresh run of this binary that NotificationsDbusOnAPrivateBus starts: the address of
// its private bus.
constexpr char bus_variable[] = "ZARN_NOTIFICATIONS_ITEST_BUS";

// Serves both as the bus name that is requested and released and as the interface name of the
// emitted signal, so it must match the name in the XML below.
constexpr char service_name[] = "org.freedesktop.Notifications";
// GDBus checks incoming arguments against these types before it calls the handler, so
// on_method_call can unpack them without checking. A changed argument list here needs the matching
// format string there.
constexpr char service_interface[] = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// The session's notification service, played on a connection of its own to the private bus; the
// client under test finds it through the session bus as it would the desktop's.
class DbusHarness {
public:
    // Without the variable there is no private bus to use, so in an ordinary run the suite is
    // skipped rather than let loose on the desktop's real service.
    static std::optional<std::string> skip_reason()
    {
        if (std::getenv(bus_variable) == nullptr)
            return "runs in a fresh process on a private bus (NotificationsDbusOnAPrivateBus)";
        return std::nullopt;
    }

    DbusHarness()
    {
        // GLib keeps the first session-bus connection of a process for good: this process is a
        // fresh one, and nothing in it has talked to a bus before.
        environment_.set("DBUS_SESSION_BUS_ADDRESS", std::getenv(bus_variable));
        glib::GErrorPtr error;
        // Opens a new connection instead of the shared session one, so that service and client are
        // two separate peers on the bus. The message-bus flag makes GLib introduce itself to the
        // bus, without which the connection gets no name and cannot request one.
        service_
            = glib::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(std::getenv(bus_variable),
                static_cast<GDBusConnectionFlags>(
                    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, error.out()));
        // After a failure the constructor returns with a half-built harness; the destructor
        // therefore tests service_ and registration_ before using them.
        if (!service_) {
            ADD_FAILURE() << "connect the service: " << error.message();
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(service_interface, error.out());
        if (node == nullptr) {
            ADD_FAILURE() << "service interface: " << error.message();
            return;
        }
        static GDBusInterfaceVTable const vtable {
            .method_call = &DbusHarness::on_method_call, .get_property = nullptr, .set_property = nullptr, .padding = {}
        };
        // Passes this as the user data that on_method_call casts back. The handler is dispatched
        // from the main context that is current here, the default one, which settle and idle turn.
        registration_ = g_dbus_connection_register_object(
            service_.get(), "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr, error.out());
        // The registration holds its own reference to the interface, so the parsed node can go
        // now, whether or not registering worked.
        g_dbus_node_info_unref(node);
        if (registration_ == 0) {
            ADD_FAILURE() << "register the service: " << error.message();
            return;
        }
        // Comes last, so that the object already answers when a client can find the name.
        bus_call("RequestName", g_variant_new("(su)", service_name, 4U /* do not queue */));
    }

    ~DbusHarness()
    {
        // The client goes first, while its service still exists. Closing the connection at the end
        // also gives up the bus name, which the next test's harness requests again.
        client_.reset();
        if (registration_ != 0)
            g_dbus_connection_unregister_object(service_.get(), registration_);
        if (service_)
            g_dbus_connection_close_sync(service_.get(), nullptr, nullptr);
    }

    Notifications& notifications() { return *client_; }
    std::vector<Notification> received() const { return received_; }
    // Gives up the name but keeps the connection, so the private bus has no owner for the name
    // from here on.
    void stop_service() { bus_call("ReleaseName", g_variant_new("(s)", service_name)); }
    std::vector<std::uint32_t> closed() const { return closed_; }
    // Reason 2: dismissed by the user.
    void close_by_service(std::uint32_t id) { emit_closed(id, 2); }

    // Turns the main context without blocking and sleeps 2 ms when nothing was ready, so it
    // neither spins nor hangs. The condition is tested before the deadline, so one that already
    // holds succeeds without any turn; after 10 s the answer is false.
    bool settle(std::function<bool()> const& is_done)
    {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (!is_done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (g_main_context_iteration(nullptr, FALSE) == FALSE)
                g_usleep(2'000);
        }
        return true;
    }

    void idle()
    {
        // Runs the full 200 ms, since the absence of a further answer can only be seen by waiting.
        auto const until = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < until)
            if (g_main_context_iteration(nullptr, FALSE) == FALSE)
                g_usleep(2'000);
    }

private:
    static void on_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<DbusHarness*>(data);
        if (std::string_view(method) == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            self->closed_.push_back(id);
            // A null value is the empty reply. It is sent before the signal on the same
            // connection, so the client receives the answer to its call first and
            // NotificationClosed second.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Reason 3: closed by a CloseNotification call.
            self->emit_closed(id, 3);
            return;
        }
        if (std::string_view(method) != "Notify") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
        }
        char const* application_name = nullptr;
        char const* title = nullptr;
        char const* body = nullptr;
        // The & makes the strings point into parameters instead of being copied, so they must not
        // be used beyond its lifetime. Null pointers skip the values that the tests do not look
        // at.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &application_name, nullptr, nullptr, &title, &body, nullptr,
            nullptr, nullptr);
        self->received_.push_back(Notification { .application_name = application_name, .title = title, .body = body });
        // The id is the number of notifications received so far, this one included: 1 for the
        // first, 2 for the second. Ids are thus distinct within one harness and never 0.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u)", static_cast<guint32>(self->received_.size())));
    }

    void emit_closed(std::uint32_t id, std::uint32_t reason)
    {
        glib::GErrorPtr error;
        // The null destination broadcasts the signal, so the client receives it only if it has
        // subscribed.
        if (!g_dbus_connection_emit_signal(service_.get(), nullptr, "/org/freedesktop/Notifications", service_name,
                "NotificationClosed", g_variant_new("(uu)", id, reason), error.out()))
            ADD_FAILURE() << "NotificationClosed: " << error.message();
    }

    void bus_call(char const* method, GVariant* arguments)
    {
        glib::GErrorPtr error;
        // Takes over the floating arguments, so callers pass a fresh g_variant_new and do not
        // release it. The call blocks for at most 5 s.
        GVariant* reply = g_dbus_connection_call_sync(service_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, error.out());
        if (reply == nullptr)
            ADD_FAILURE() << method << ": " << error.message();
        else
            g_variant_unref(reply);
    }

    zarn::test::ScopedEnvironment environment_;
    glib::GObjectPtr<GDBusConnection> service_;
    guint registration_ = 0;
    std::vector<Notification> received_;
    std::vector<std::uint32_t> closed_;
    // Member initializers run before the constructor's body, so the client exists before the
    // session bus address is set; nothing may reach for the session bus until then.
    std::unique_ptr<NotificationsDbus> client_ = std::make_unique<NotificationsDbus>();
};

}

// The prefix is part of the test names, and the filter given to the fresh run below depends on it.
INSTANTIATE_TYPED_TEST_SUITE_P(Dbus, NotificationsConformance, DbusHarness);

TEST(NotificationsDbus, PassesTheConformanceSuiteOnAPrivateBus)
{
    // Keeps the fresh run from starting yet another one if its filter should ever let this test
    // through.
    if (std::getenv(bus_variable) != nullptr)
        GTEST_SKIP() << "this is the fresh run";
    zarn::test::TempFolder folder { "zarn-notifications" };
    auto bus = zarn::test::KeyringDaemon::start(folder.path(), { .with_keyring = false });
    ASSERT_TRUE(bus) << bus.error();

    std::error_code ignored;
    // The link leads to the running binary itself, wherever it was started from.
    auto const self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    auto child
        = common::process::run_to_completion({ .program = self.string(),
                                                 .arguments = { "--gtest_filter=Dbus/NotificationsConformance*" },
                                                 .environment_additions = { { bus_variable, (*bus)->bus_address() } } },
            { .time_limit = 60s, .stdout_limit_bytes = 1024 * 1024, .stderr_limit_bytes = 1024 * 1024 });
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->status.success()) << child->stdout_bytes << child->stderr_bytes;
    // Success alone proves little, because a run whose tests were skipped also exits with 0.
    // Skipped tests are not counted as passed, so this shows that the suite really ran; the 3 must
    // follow the number of tests in the suite.
    EXPECT_NE(child->stdout_bytes.find("[  PASSED  ] 3 tests"), std::string::npos) << child->stdout_bytes;
}

}
