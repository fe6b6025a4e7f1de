// The inside of the GTK shell, shared by its .cpp files (windows and loop, the two schemes). Everything here lives and
// runs on the UI thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialogs/dialogs_gtk.h"
#include "platform/glib/gobject_ptr.h"
#include "platform/notifications/notifications_dbus.h"
#include "platform/page_transport/page_transport.h"
#include "platform/shell/shell_gtk.h"

namespace zarn::platform::shell {

using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GObjectPtr;

// The origin of the application's pages, and the address prefix of calls.
inline constexpr std::string_view app_origin = "app://localhost";
inline constexpr std::string_view ipc_prefix = "ipc://localhost/";

struct GtkShellWindow {
    ShellGtk::Impl* shell = nullptr;
    WindowOptions options;
    // Both owned by GTK: the toplevel holds the view; the shell destroys the toplevel.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Cancelled when the window goes, so that late evaluation results do not touch it.
    GObjectPtr<GCancellable> cancellable;
    // Paths of the drag in progress, taken when the drop happens.
    std::vector<std::string> dragged_uris;
    bool is_minimized = false;
};

struct ShellGtk::Impl {
    ShellHooks hooks;
    std::thread::id ui_thread;
    std::shared_ptr<UiQueue> queue;
    std::unique_ptr<PageTransport> transport;
    GObjectPtr<WebKitWebContext> context;
    // Cancelled when the shell goes: pending launches of links, the session bus request.
    GObjectPtr<GCancellable> cancellable;
    // Held for the shell's life, so that every user of the session bus shares one connection.
    GObjectPtr<GDBusConnection> session_bus;
    std::vector<std::unique_ptr<GtkShellWindow>> windows;
    // Open dialogs are answered as cancelled when the loop ends.
    std::unique_ptr<dialogs::DialogsGtk> dialogs;
    std::unique_ptr<notifications::NotificationsDbus> notifications;

    GMainLoop* loop = nullptr;
    RunEventHandler on_run_event;
    std::atomic<bool> is_exit_requested = false;
    // Set with is_exit_requested by the winner of exit()/request_restart().
    int exit_code = 0;
    bool is_restart_requested = false;
    bool is_exiting = false;
    bool has_exited = false;
    // Set while the shell is being destroyed: no more hook calls.
    bool is_shutting_down = false;

    ~Impl();

    GtkShellWindow* find(std::string_view label) const;
    GtkShellWindow* find(WebKitWebView* view) const;
    void destroy_window(GtkShellWindow& window);
    void window_destroyed(GtkShellWindow* window);
    void deliver_batch(std::string const& label, std::vector<std::string> const& messages);
    void begin_exit(int code, bool is_restart);

    // Opens a link of a page with the user's default application (GIO's handler lookup, the same
    // that xdg-open consults), without blocking the UI thread; a failure is logged.
    void open_link(std::string const& uri);

    // The schemes (shell_gtk_schemes.cpp).
    void register_schemes();
    void serve_app(WebKitURISchemeRequest* request);
    void serve_ipc(WebKitURISchemeRequest* request);
};

}
