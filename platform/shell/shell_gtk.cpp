/*
 * Runs the program's windows as GTK toplevels that each hold one WebKit view, all on a single UI
 * thread driven by a GLib main loop. Work and exit requests are posted to a queue whose wake-ups
 * are idle sources, while messages for pages leave the transport in batches, are evaluated as
 * script in the view, and are reported back once the evaluation ends. GTK and WebKit signals come
 * in through free functions that carry a raw window pointer and turn into window events for the
 * hooks. The window list is the shared state: an entry leaves it only through the "destroy"
 * signal, so every way of closing a window ends in the same cleanup. The shell is created first,
 * windows next, and the loop runs until an exit request has destroyed them.
 */
#include "platform/shell/shell_gtk.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <mutex>

#include "common/logging/logging.h"
#include "common/text/ascii.h"
#include "platform/page_transport/page_message.h"
#include "platform/shell/shell_gtk_impl.h"

namespace zarn::platform::shell {

namespace {

auto& log = common::logging::logger("zarn_platform::shell");

std::string not_found(std::string_view label)
{
    return "window " + std::string(label) + " not found";
}

// A posted wake-up: drains the queue on the UI thread. It holds the queue weakly, so a wake-up
// that outlives the shell finds nothing to do.
gboolean drain_queue(gpointer data)
{
    // Locking also keeps the queue alive while it drains, so work that ends the shell cannot free
    // the queue under its own feet.
    auto const* queue = static_cast<std::weak_ptr<UiQueue>*>(data);
    if (auto strong = queue->lock())
        strong->run_pending();
    // Each wake-up is a source of its own and runs once; returning G_SOURCE_CONTINUE would drain
    // in a busy loop.
    return G_SOURCE_REMOVE;
}

// The destroy notify of the wake-up source. GLib calls it whether the source ran or was removed
// before it could, so the heap-allocated weak reference is freed exactly once and drain_queue()
// must not delete it.
void free_queue_reference(gpointer data)
{
    delete static_cast<std::weak_ptr<UiQueue>*>(data);
}

// `data` is the shell's state: only touched when the request was not cancelled, that is while the
// shell lives.
void on_session_bus(GObject*, GAsyncResult* result, gpointer data)
{
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    if (!bus) {
        // Whoever needs the bus asks again and reports the failure in its own words.
        ZARN_LOG_DEBUG(log, "no session bus: {}", error ? error.message() : "unknown error");
        return;
    }
    static_cast<ShellGtk::Impl*>(data)->session_bus = std::move(bus);
}

bool opens_outside(char const* uri)
{
    if (uri == nullptr)
        return false;
    std::string_view const text(uri);
    return text.starts_with("http:") || text.starts_with("https:") || text.starts_with("mailto:")
        || text.starts_with("tel:");
}

// Links meant for a new window, or clicked with Ctrl or Shift, open in the default application
// when they are web, mail or phone addresses; the web view never opens a second window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    // FALSE leaves a decision to WebKit's default handling. That is the answer for response
    // decisions and for plain clicks, which navigate inside the view.
    auto* window = static_cast<GtkShellWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool const is_new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    guint const modifiers = webkit_navigation_action_get_modifiers(action);
    // Only a click on a link with the primary button (1) and Ctrl or Shift held counts. A
    // navigation started by script has another type and is left alone, whatever keys are down.
    bool const is_modified_click
        = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
        && webkit_navigation_action_get_mouse_button(action) == 1
        && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (!is_new_window && !is_modified_click)
        return FALSE;
    // The navigation is dropped before the address is looked at, so a new-window request for, say,
    // a "file:" address does nothing at all instead of falling back to the view.
    webkit_policy_decision_ignore(decision);
    if (opens_outside(uri)) {
        window->shell->open_link(uri);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* window = static_cast<GtkShellWindow*>(data);
    // A new document: what the old one registered and was sent is gone with it.
    if (event == WEBKIT_LOAD_COMMITTED)
        window->shell->transport->reset_page(window->options.label);
    if (event == WEBKIT_LOAD_FINISHED)
        ZARN_LOG_DEBUG(log, "window {} finished loading", window->options.label);
}

// The page's state died with its process, so the transport forgets it just as it does for a new
// document. The window itself stays open and in the list.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* window = static_cast<GtkShellWindow*>(data);
    ZARN_LOG_ERROR(log, "the web process of window {} ended ({})", window->options.label,
        reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    window->shell->transport->reset_page(window->options.label);
    return FALSE;
}

// Asks the handler whether the window may close. GTK calls it for the user's close button and
// close_window() calls it directly with a null event, so it must not read the event. Without a
// hook, or during shutdown, nobody can object and the window goes.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<GtkShellWindow*>(data);
    ShellGtk::Impl* shell = window->shell;
    // A copy, because the handler may destroy the window and its options with it. For the same
    // reason the check below looks the label up again and compares addresses before anything reads
    // through `window`.
    std::string const label = window->options.label;
    auto event = WindowEvent::close_requested();
    if (shell->hooks.window_events && !shell->is_shutting_down)
        shell->hooks.window_events(label, event);
    // TRUE keeps the window (or says that the handler already destroyed it); FALSE lets GTK
    // destroy it.
    if (event.is_close_prevented() || shell->find(label) != window)
        return TRUE;
    return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data)
{
    auto* window = static_cast<GtkShellWindow*>(data);
    window->shell->window_destroyed(window);
}

// The one place that updates is_minimized. minimize_window() and unminimize_window() merely ask,
// so is_window_minimized() changes when the resulting state event arrives, not when those calls
// return.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* window = static_cast<GtkShellWindow*>(data);
    window->is_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// WebKit asks for the dragged data while the pointer moves over the view; the paths are kept for
// the drop.
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer user)
{
    auto* window = static_cast<GtkShellWindow*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr)
        return;
    // The data can arrive several times during one drag, so each list replaces the one before;
    // appending would hand the same file over more than once.
    window->dragged_uris.clear();
    for (gchar** uri = uris; *uri != nullptr; ++uri)
        window->dragged_uris.emplace_back(*uri);
    g_strfreev(uris);
}

// A drop of files is the program's, not the page's: the web view would otherwise navigate to the
// dropped file.
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer user)
{
    auto* window = static_cast<GtkShellWindow*>(user);
    // Nothing was collected, so this is not a drop of files: FALSE leaves dragged text and the
    // like to the web view.
    if (window->dragged_uris.empty())
        return FALSE;
    std::vector<std::filesystem::path> paths;
    for (auto const& uri : window->dragged_uris) {
        GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
        if (path)
            paths.emplace_back(path.get());
    }
    window->dragged_uris.clear();
    // The source is told of success only if at least one path came out. TRUE is returned below
    // even when none did, which keeps the web view from acting on the drop itself.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    ShellGtk::Impl* shell = window->shell;
    if (!paths.empty() && shell->hooks.window_events) {
        auto event = WindowEvent::files_dropped(std::move(paths));
        shell->hooks.window_events(window->options.label, event);
    }
    return TRUE;
}

// Serves both a new window and a later resize. The default size counts when the window is first
// shown and the resize when it is already on screen, so both are set.
void apply_size(GtkShellWindow& window, LogicalSize size)
{
    auto* gtk_window = GTK_WINDOW(window.window);
    if (window.options.is_resizable) {
        gtk_window_set_default_size(gtk_window, size.width, size.height);
        gtk_window_resize(gtk_window, size.width, size.height);
    } else {
        // GTK sizes a window the user cannot resize by its request, and keeps a larger size it
        // once had unless the request says otherwise; so the request is the size.
        gtk_widget_set_size_request(window.window, size.width, size.height);
        gtk_window_resize(gtk_window, size.width, size.height);
    }
}

// Each limit is optional and takes effect only through its bit in `hints`. With just a minimum of
// 400 by 300, the zero maximum in `geometry` is ignored because GDK_HINT_MAX_SIZE is not set.
void apply_size_limits(GtkShellWindow& window)
{
    auto const& options = window.options;
    GdkGeometry geometry {};
    int hints = 0;
    if (options.min_size) {
        geometry.min_width = options.min_size->width;
        geometry.min_height = options.min_size->height;
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (options.max_size) {
        geometry.max_width = options.max_size->width;
        geometry.max_height = options.max_size->height;
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0)
        gtk_window_set_geometry_hints(
            GTK_WINDOW(window.window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// Leading slashes are stripped so that exactly one separates origin and page: "index.html",
// "/index.html" and "//index.html" all give the same address, and an empty page gives the origin
// followed by "/".
std::string page_uri(std::string_view page)
{
    while (page.starts_with('/'))
        page.remove_prefix(1);
    return std::string(app_origin) + "/" + std::string(page);
}

}

// The order matters. The flag comes first so that no window event reaches the owner during
// teardown, and dialogs close before the windows they may belong to. The transport goes after the
// windows, because window_destroyed() still calls it for each of them. Cancelling tells the
// pending bus and link requests that the shell's state may no longer be touched.
ShellGtk::Impl::~Impl()
{
    is_shutting_down = true;
    if (dialogs)
        dialogs->close_all();
    while (!windows.empty())
        destroy_window(*windows.back());
    if (cancellable)
        g_cancellable_cancel(cancellable.get());
    transport.reset();
    if (loop != nullptr)
        g_main_loop_unref(loop);
}

// Labels are unique because create_window() refuses duplicates, so the first match is the only
// one. The pointer is valid until the window is destroyed; look it up again after calling a hook,
// since a handler may have destroyed it.
GtkShellWindow* ShellGtk::Impl::find(std::string_view label) const
{
    for (auto const& window : windows)
        if (window->options.label == label)
            return window.get();
    return nullptr;
}

GtkShellWindow* ShellGtk::Impl::find(WebKitWebView* view) const
{
    for (auto const& window : windows)
        if (window->view == view)
            return window.get();
    return nullptr;
}

// The reference is dangling when this returns, because the handler runs inside
// gtk_widget_destroy(). The loops that empty `windows` depend on that: an entry that stayed in the
// list would keep them running forever.
void ShellGtk::Impl::destroy_window(GtkShellWindow& window)
{
    // The "destroy" handler removes the window from the list.
    gtk_widget_destroy(window.window);
}

// The common end of every window, however it was closed. Cancelling and disconnecting come first
// because pending evaluations and signal handlers rely on the window or its page. The hook comes
// last, when list and transport have both forgotten the label, so a handler that asks has_window()
// gets false and may create a window with that label again.
void ShellGtk::Impl::window_destroyed(GtkShellWindow* window)
{
    g_cancellable_cancel(window->cancellable.get());
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_signal_handlers_disconnect_by_data(window->window, window);
    // The label is needed after the erase below, which frees the window and its options.
    std::string const label = window->options.label;
    transport->remove_page(label);
    std::erase_if(windows, [&](auto const& entry) { return entry.get() == window; });
    if (hooks.window_events && !is_shutting_down) {
        auto event = WindowEvent::destroyed();
        hooks.window_events(label, event);
    }
}

namespace {

// GLib keeps one application name per process and warns when it is set again; tests create
// several shells in one process.
void name_the_program(std::string const& application_name)
{
    static std::once_flag named;
    std::call_once(named, [&] {
        std::string const program_name = common::text::ascii_lower(application_name);
        g_set_prgname(program_name.c_str());
        g_set_application_name(application_name.c_str());
        gdk_set_program_class(application_name.c_str());
    });
}

// What one script evaluation needs when it completes: the label rather than a window pointer,
// since the window can be destroyed in the meantime. The shell pointer may be used only if the
// evaluation was not cancelled.
struct Evaluation {
    ShellGtk::Impl* shell;
    std::string label;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data)
{
    // Takes ownership before any return, so the record is freed on the cancelled path too.
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GErrorPtr error;
    GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
    // Cancelled: the window (or the whole shell) is gone; nothing here may be touched.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    if (error)
        ZARN_LOG_DEBUG(log, "delivery to window {} failed: {}", evaluation->label, error.message());
    // Reached after a failed script as well as a successful one. The transport learns of the end
    // of an evaluation only here, so returning early on an ordinary error would leave that batch
    // looking unfinished.
    evaluation->shell->transport->delivery_finished(evaluation->label);
}

}

// Sends one batch as one script. The window's own cancellable goes with it, which is how
// window_destroyed() stops the completion from reaching a shell that may be gone. A batch for a
// window that no longer exists is dropped.
void ShellGtk::Impl::deliver_batch(std::string const& label, std::vector<std::string> const& messages)
{
    GtkShellWindow* window = find(label);
    if (window == nullptr)
        return;
    std::string const script = delivery_script(messages);
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
        nullptr, window->cancellable.get(), on_evaluated, new Evaluation { this, label });
}

// Runs on the UI thread from the queue. The Exit event goes out while the windows still exist, so
// a handler can still ask about them. is_shutting_down is not set here, so each window then
// reports its own destroyed event before the loop is told to quit.
void ShellGtk::Impl::begin_exit(int code, bool is_restart)
{
    if (is_exiting)
        return;
    is_exiting = true;
    exit_code = code;
    is_restart_requested = is_restart;
    if (on_run_event)
        on_run_event(RunEvent { .kind = RunEventKind::Exit, .exit_code = code });
    if (dialogs)
        dialogs->close_all();
    while (!windows.empty())
        destroy_window(*windows.back());
    // Remembers an exit that happened before run(), when there is no loop to quit; run() then
    // returns the stored outcome at once.
    has_exited = true;
    if (loop != nullptr)
        g_main_loop_quit(loop);
}

namespace {

// Carries the address for the log message and no pointer to the shell, so the launch can complete
// after the shell is gone.
struct PendingLaunch {
    std::string uri;
    // The shell's: cancelled when it goes, and then nothing is logged.
    GObjectPtr<GCancellable> cancellable;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingLaunch> launch(static_cast<PendingLaunch*>(data));
    GErrorPtr error;
    gboolean const is_launched = g_app_info_launch_default_for_uri_finish(result, error.out());
    if (!is_launched && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        ZARN_LOG_WARN(log, "open {}: {}", launch->uri, error.message());
}

}

// Returns at once; a failure is only logged, in on_launched(), which also frees the record
// allocated here.
void ShellGtk::Impl::open_link(std::string const& uri)
{
    ZARN_LOG_DEBUG(log, "opening {} with the default application", uri);
    auto* launch = new PendingLaunch { .uri = uri, .cancellable = cancellable };
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, cancellable.get(), on_launched, launch);
}

dialogs::Dialogs& ShellGtk::dialogs()
{
    return *impl_->dialogs;
}

notifications::Notifications& ShellGtk::notifications()
{
    return *impl_->notifications;
}

// Builds the state in dependency order: names before GTK starts, GTK before anything that needs a
// display, the hooks and the queue before the transport that takes them, and the web context last.
// The first windows can be created only after it returns.
std::expected<std::unique_ptr<ShellGtk>, std::string> ShellGtk::create(ShellGtkOptions options)
{
    if (!options.application_name.empty())
        name_the_program(options.application_name);
    auto impl = std::make_unique<Impl>();
    impl->cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // The tray, the notifications and the keyring talk over the session bus. Connecting to it takes
    // some 30 ms of round trips with the bus; asked for now, in the background, the connection is
    // ready when the tray is made instead of holding the UI thread while the web process starts.
    // The shell keeps it: the bus connection is shared while someone holds it.
    g_bus_get(G_BUS_TYPE_SESSION, impl->cancellable.get(), on_session_bus, impl.get());
    // This variant reports a missing display as an error, where gtk_init() would end the process.
    // The early return destroys `impl`, which cancels the bus request started above.
    GErrorPtr error;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, error.out()))
        return std::unexpected(
            std::string("the display is not available: ") + (error ? error.message() : "GTK could not open one"));

    impl->hooks = std::move(options.hooks);
    impl->ui_thread = std::this_thread::get_id();
    Impl* owner = impl.get();
    // Dialogs ask for their parent by label each time, so a window that has gone yields null
    // instead of a stale pointer.
    impl->dialogs = std::make_unique<dialogs::DialogsGtk>([owner](std::string_view label) -> GtkWindow* {
        GtkShellWindow* window = owner->find(label);
        return window != nullptr ? GTK_WINDOW(window->window) : nullptr;
    });
    impl->notifications = std::make_unique<notifications::NotificationsDbus>();

    // The wake-up reaches the queue through a weak reference, set once the queue exists and
    // before anything can post to it.
    auto queue_reference = std::make_shared<std::weak_ptr<UiQueue>>();
    impl->queue = std::make_shared<UiQueue>([queue_reference] {
        // Default priority puts posted work level with ordinary events; at the usual idle priority
        // a busy interface could hold it back. Every wake-up gets its own copy of the weak
        // reference, freed by free_queue_reference().
        g_idle_add_full(
            G_PRIORITY_DEFAULT, drain_queue, new std::weak_ptr<UiQueue>(*queue_reference), free_queue_reference);
    });
    *queue_reference = impl->queue;

    // The state lives on the heap and only its unique_ptr moves into the shell, so this address
    // stays correct for the callbacks that captured it.
    Impl* raw = impl.get();
    impl->transport = std::make_unique<PageTransport>(
        impl->queue, impl->hooks.invoke, impl->hooks.access_check,
        [raw](std::string const& label, std::vector<std::string> const& messages) {
            raw->deliver_batch(label, messages);
        },
        options.delivery_limits);

    // With a folder, site data goes there and the cache into its "cache" subfolder. Without one
    // the store is ephemeral: nothing is written to disk and each shell starts empty.
    GObjectPtr<WebKitWebsiteDataManager> data;
    if (options.web_data_folder) {
        std::string const base = options.web_data_folder->string();
        std::string const cache = (*options.web_data_folder / "cache").string();
        data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    } else {
        data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    }
    impl->context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_sandbox_enabled(impl->context.get(), options.is_web_process_sandboxed ? TRUE : FALSE);
    // A small memory cache: without one (the document-viewer model) a module preloaded by the page
    // is not kept for its import, and every page load asked for the shared scripts twice.
    webkit_web_context_set_cache_model(impl->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    impl->register_schemes();

    // The pixels must be tightly packed with four bytes each: a 32 by 32 icon needs 32 * 32 * 4 =
    // 4096 bytes and has rows of 128. An icon of any other length is skipped without an error,
    // because GdkPixbuf would read by the stated dimensions. The factors are widened first so that
    // the product is not computed in int.
    if (options.window_icon && options.window_icon->width > 0 && options.window_icon->height > 0
        && options.window_icon->pixels.size()
            == static_cast<std::size_t>(options.window_icon->width)
                * static_cast<std::size_t>(options.window_icon->height) * 4) {
        auto const& icon = *options.window_icon;
        // Copies the pixels, so the icon does not depend on `options` after create() returns; the
        // pixbuf holds its own reference to the bytes.
        GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
        auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf.get());
    }

    return std::unique_ptr<ShellGtk>(new ShellGtk(std::move(impl)));
}

ShellGtk::ShellGtk(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

// Defined here because destroying the unique_ptr needs the complete Impl.
ShellGtk::~ShellGtk() = default;

void ShellGtk::post(std::function<void()> work)
{
    impl_->queue->post(std::move(work));
}

std::expected<void, std::string> ShellGtk::emit(std::string_view event, common::json::Value const& payload)
{
    return impl_->transport->emit(event, payload);
}

std::expected<void, std::string> ShellGtk::emit_to(
    std::string_view label, std::string_view event, common::json::Value const& payload)
{
    return impl_->transport->emit_to(label, event, payload);
}

// The first request wins: a later exit() with another code, or a request_restart(), is ignored.
// The exit itself is posted, so windows are not destroyed beneath the handler or page call that
// asked for it.
void ShellGtk::exit(int code)
{
    if (impl_->is_exit_requested.exchange(true))
        return;
    Impl* impl = impl_.get();
    impl_->queue->post([impl, code] { impl->begin_exit(code, false); });
}

// Shares its flag with exit(), so whichever comes first decides the outcome. A restart reports
// exit code 0.
void ShellGtk::request_restart()
{
    if (impl_->is_exit_requested.exchange(true))
        return;
    Impl* impl = impl_.get();
    impl_->queue->post([impl] { impl->begin_exit(0, true); });
}

RunOutcome ShellGtk::run(RunEventHandler on_run_event)
{
    assert(std::this_thread::get_id() == impl_->ui_thread && "run() belongs to the thread that created the shell");
    impl_->on_run_event = std::move(on_run_event);
    // The exit was already carried out, for instance while run_until() was iterating. A new loop
    // would have nobody to quit it, so the outcome is returned without a Ready or Exit event.
    if (impl_->has_exited)
        return RunOutcome { .exit_code = impl_->exit_code, .is_restart_requested = impl_->is_restart_requested };
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    // Ready goes ahead of anything queued before the loop started, an early exit() included.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            if (impl->on_run_event && !impl->is_exiting)
                impl->on_run_event(RunEvent { .kind = RunEventKind::Ready });
            return G_SOURCE_REMOVE;
        },
        impl_.get(), nullptr);
    g_main_loop_run(impl_->loop);
    return RunOutcome { .exit_code = impl_->exit_code, .is_restart_requested = impl_->is_restart_requested };
}

// Runs the main context without a main loop until the condition holds or time is up, and returns
// the last answer. The condition is checked before the first iteration, so with a zero timeout it
// is asked once and no events are handled.
bool ShellGtk::run_until(std::function<bool()> const& is_done, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // A periodic wake-up, so that the wait ends on time even when nothing else happens.
    guint const tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = is_done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = is_done();
    }
    g_source_remove(tick);
    return held;
}

// Refuses an empty or duplicate label before any widget exists. After that the order counts:
// handlers are connected and the page is registered with the transport before the load starts, so
// neither the load's signals nor the page's first messages find the window unknown.
std::expected<void, std::string> ShellGtk::create_window(WindowOptions const& options)
{
    assert(std::this_thread::get_id() == impl_->ui_thread && "windows belong to the UI thread");
    if (options.label.empty())
        return std::unexpected(std::string("a window needs a label"));
    if (impl_->find(options.label) != nullptr)
        return std::unexpected("a window labelled " + options.label + " already exists");

    auto window = std::make_unique<GtkShellWindow>();
    window->shell = impl_.get();
    window->options = options;
    window->cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, options.title.c_str());
    gtk_window_set_resizable(gtk_window, options.is_resizable ? TRUE : FALSE);
    gtk_window_set_decorated(gtk_window, options.has_decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(gtk_window, options.is_always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(gtk_window, options.is_in_taskbar ? FALSE : TRUE);
    gtk_window_set_skip_pager_hint(gtk_window, options.is_in_taskbar ? FALSE : TRUE);
    gtk_window_set_focus_on_map(gtk_window, options.takes_focus ? TRUE : FALSE);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(), nullptr));
    // A see-through window needs a visual with alpha, chosen before the window is realized. If the
    // screen has none, the default visual stays. The view paints its own background, so it has to
    // be cleared as well.
    if (options.is_transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window->window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(window->window, visual);
        gtk_widget_set_app_paintable(window->window, TRUE);
        GdkRGBA const clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(window->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

    apply_size_limits(*window);
    apply_size(*window, options.size);
    if (options.position)
        gtk_window_move(gtk_window, options.position->x, options.position->y);

    // Used as the data of every signal handler. It stays valid when the list grows, since the list
    // moves the owning pointers and not the windows; window_destroyed() disconnects the handlers
    // before the window is freed.
    GtkShellWindow* raw = window.get();
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroyed), raw);
    g_signal_connect(window->window, "window-state-event", G_CALLBACK(on_window_state), raw);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
    if (options.accepts_file_drops) {
        g_signal_connect(window->view, "drag-data-received", G_CALLBACK(on_drag_data_received), raw);
        g_signal_connect(window->view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
    }

    impl_->windows.push_back(std::move(window));
    impl_->transport->add_page(options.label);

    // Showing a toplevel does not show its child, so the view is shown here even for a window that
    // starts hidden; show_window() later shows the toplevel alone.
    gtk_widget_show(GTK_WIDGET(raw->view));
    if (options.is_visible)
        gtk_widget_show(raw->window);
    webkit_web_view_load_uri(raw->view, page_uri(options.page).c_str());
    return {};
}

bool ShellGtk::has_window(std::string_view label) const
{
    return impl_->find(label) != nullptr;
}

std::vector<std::string> ShellGtk::window_labels() const
{
    std::vector<std::string> labels;
    for (auto const& window : impl_->windows)
        labels.push_back(window->options.label);
    return labels;
}

std::expected<void, std::string> ShellGtk::show_window(std::string_view label)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    gtk_widget_show(window->window);
    return {};
}

std::expected<void, std::string> ShellGtk::hide_window(std::string_view label)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    gtk_widget_hide(window->window);
    return {};
}

// Asks first, unlike destroy_window(), which skips the close request. A close the handler
// prevented still counts as success, so the caller has to check has_window() to learn the result.
std::expected<void, std::string> ShellGtk::close_window(std::string_view label)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    if (!on_delete_event(window->window, nullptr, window))
        impl_->destroy_window(*window); // still there: on_delete_event says so
    return {};
}

// The handler cannot prevent this, but it still receives the destroyed event through
// window_destroyed().
std::expected<void, std::string> ShellGtk::destroy_window(std::string_view label)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    impl_->destroy_window(*window);
    return {};
}

std::expected<void, std::string> ShellGtk::minimize_window(std::string_view label)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    gtk_window_iconify(GTK_WINDOW(window->window));
    return {};
}

std::expected<void, std::string> ShellGtk::unminimize_window(std::string_view label)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    gtk_window_deiconify(GTK_WINDOW(window->window));
    return {};
}

// Presenting does more than move the focus: GTK also shows a hidden window and restores a
// minimized one.
std::expected<void, std::string> ShellGtk::focus_window(std::string_view label)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
}

std::expected<void, std::string> ShellGtk::set_window_title(std::string_view label, std::string_view title)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    // The copy supplies the terminating zero that GTK needs and a string_view does not promise.
    gtk_window_set_title(GTK_WINDOW(window->window), std::string(title).c_str());
    return {};
}

std::expected<void, std::string> ShellGtk::set_window_size(std::string_view label, LogicalSize size)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    apply_size(*window, size);
    return {};
}

// A request to the window manager, which may place the window elsewhere; under Wayland a program
// cannot position its toplevels. Success means only that the window exists.
std::expected<void, std::string> ShellGtk::set_window_position(std::string_view label, LogicalPosition position)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    gtk_window_move(GTK_WINDOW(window->window), position.x, position.y);
    return {};
}

std::expected<bool, std::string> ShellGtk::is_window_visible(std::string_view label) const
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    // This is the widget's own flag, set by showing and cleared by hiding, so a minimized or
    // covered window still counts as visible.
    return gtk_widget_get_visible(window->window) != FALSE;
}

std::expected<bool, std::string> ShellGtk::is_window_minimized(std::string_view label) const
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    return window->is_minimized;
}

std::expected<void, std::string> ShellGtk::start_window_drag(std::string_view label)
{
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    // The call arrives as a request of the page, not inside the press event, so the drag starts
    // from where the pointer is now; the window manager ends it when the button is released.
    GdkWindow* surface = gtk_widget_get_window(window->window);
    GdkDisplay* display = surface != nullptr ? gdk_window_get_display(surface) : nullptr;
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr)
        return std::unexpected("start dragging window " + std::string(label) + ": no pointer");
    int root_x = 0;
    int root_y = 0;
    gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
    gtk_window_begin_move_drag(GTK_WINDOW(window->window), GDK_BUTTON_PRIMARY, root_x, root_y, GDK_CURRENT_TIME);
    return {};
}

// Falls back to the first monitor when none is marked as primary, which is usual under Wayland.
// Only a missing display or one without monitors is an error.
std::expected<Monitor, std::string> ShellGtk::primary_monitor() const
{
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr)
        return std::unexpected(std::string("no monitor is known"));
    GdkRectangle area {};
    // The geometry is in logical pixels: a 3840 by 2160 screen at scale 2 reports a size of 1920
    // by 1080 and a scale factor of 2.0. The origin can be non-zero when several monitors share
    // the desktop.
    gdk_monitor_get_geometry(monitor, &area);
    return Monitor {
        .origin = { area.x, area.y },
        .size = { area.width, area.height },
        .scale_factor = static_cast<double>(gdk_monitor_get_scale_factor(monitor)),
    };
}

}
