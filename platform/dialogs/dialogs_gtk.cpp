// The desktop services of the GTK shell: message and file dialogs (GTK's own), notifications (the
// freedesktop notification service on the session bus, which is what notification libraries
// speak), and opening addresses with the user's default application (GIO's handler lookup, the
// same that xdg-open consults).
#include <memory>

#include "common/logging/logging.h"
#include "platform/shell/shell_gtk_impl.h"

namespace zarn::platform::shell {

namespace {

auto& log = common::logging::logger("zarn_platform::shell");

GtkWindow* parent_window(ShellGtk::Impl& shell, std::optional<std::string> const& label)
{
    if (!label)
        return nullptr;
    GtkShellWindow* window = shell.find(*label);
    return window != nullptr ? GTK_WINDOW(window->window) : nullptr;
}

// One open dialog: answered exactly once, when the dialog goes, whatever made it go (the user,
// its parent window closing, the loop ending).
template <typename Answer>
struct OpenDialog {
    ShellGtk::Impl* shell;
    Answer answer {};
    std::function<void(Answer)> done;
};

template <typename Answer>
void track_dialog(ShellGtk::Impl& shell, GtkWidget* dialog, OpenDialog<Answer>* state)
{
    shell.dialogs.push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        std::unique_ptr<OpenDialog<Answer>> state(static_cast<OpenDialog<Answer>*>(data));
        std::erase(state->shell->dialogs, widget);
        if (state->done)
            state->done(std::move(state->answer));
    }),
        state);
}

GtkMessageType message_type(MessageLevel level)
{
    switch (level) {
    case MessageLevel::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageLevel::Error:
        return GTK_MESSAGE_ERROR;
    case MessageLevel::Info:
        break;
    }
    return GTK_MESSAGE_INFO;
}

GtkButtonsType buttons_type(MessageButtons buttons)
{
    switch (buttons) {
    case MessageButtons::OkCancel:
        return GTK_BUTTONS_OK_CANCEL;
    case MessageButtons::YesNo:
        return GTK_BUTTONS_YES_NO;
    case MessageButtons::Ok:
        break;
    }
    return GTK_BUTTONS_OK;
}

void add_filters(GtkFileChooser* chooser, std::vector<FileFilter> const& filters)
{
    for (auto const& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions) {
            // Extensions match whatever their case.
            std::string pattern = "*.";
            for (char c : extension) {
                char const lower = static_cast<char>(g_ascii_tolower(c));
                char const upper = static_cast<char>(g_ascii_toupper(c));
                if (lower == upper)
                    pattern += c;
                else
                    pattern += std::string("[") + lower + upper + "]";
            }
            gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
}

struct PendingOperation {
    CompletionCallback done;
    std::string what;
    // The shell's: cancelled when it goes, and then nothing is answered.
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GDBusConnection> bus;
    std::string application_name;
    std::string title;
    std::string body;
};

bool is_cancelled(GError const* error)
{
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void finish_operation(std::unique_ptr<PendingOperation> operation, std::expected<void, std::string> outcome)
{
    if (operation->done)
        operation->done(std::move(outcome));
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingOperation> operation(static_cast<PendingOperation*>(data));
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply != nullptr)
        g_variant_unref(reply);
    if (is_cancelled(error.get()))
        return;
    if (!error) {
        finish_operation(std::move(operation), {});
        return;
    }
    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        finish_operation(std::move(operation),
            std::unexpected(std::string("notifications are not available: no notification service is running")));
        return;
    }
    finish_operation(std::move(operation), std::unexpected(std::string("notify: ") + error.message()));
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingOperation> operation(static_cast<PendingOperation*>(data));
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    if (is_cancelled(error.get()))
        return;
    if (!bus) {
        finish_operation(std::move(operation),
            std::unexpected(std::string("notifications are not available: no session bus (") + error.message() + ")"));
        return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", operation->application_name.c_str(), 0U, "",
        operation->title.c_str(), operation->body.c_str(), &actions, &hints, -1);
    GDBusConnection* connection = bus.get();
    operation->bus = std::move(bus);
    GCancellable* cancellable = operation->cancellable.get();
    g_dbus_connection_call(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        cancellable, on_notified, operation.release());
}

void on_launched(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingOperation> operation(static_cast<PendingOperation*>(data));
    GErrorPtr error;
    gboolean const is_launched = g_app_info_launch_default_for_uri_finish(result, error.out());
    if (is_cancelled(error.get()))
        return;
    if (!is_launched) {
        finish_operation(std::move(operation), std::unexpected("open " + operation->what + ": " + error.message()));
        return;
    }
    finish_operation(std::move(operation), {});
}

}

void ShellGtk::show_message_dialog(MessageDialogOptions const& options, MessageDialogCallback done)
{
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(*impl_, options.parent_label),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type(options.level),
        buttons_type(options.buttons), "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* state = new OpenDialog<bool> { impl_.get(), false, std::move(done) };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
        static_cast<OpenDialog<bool>*>(data)->answer = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        gtk_widget_destroy(GTK_WIDGET(widget));
    }),
        state);
    track_dialog(*impl_, dialog, state);
    gtk_widget_show(dialog);
}

void ShellGtk::show_open_dialog(FileDialogOptions const& options, OpenDialogCallback done)
{
    GtkFileChooserAction const action
        = options.picks_folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), parent_window(*impl_, options.parent_label),
        action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.allows_multiple ? TRUE : FALSE);
    add_filters(chooser, options.filters);
    if (options.default_path)
        gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());

    using Paths = std::vector<std::filesystem::path>;
    auto* state = new OpenDialog<Paths> { impl_.get(), {}, std::move(done) };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
        auto* state = static_cast<OpenDialog<Paths>*>(data);
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(widget));
            for (GSList* item = files; item != nullptr; item = item->next)
                state->answer.emplace_back(static_cast<char const*>(item->data));
            g_slist_free_full(files, g_free);
        }
        gtk_widget_destroy(GTK_WIDGET(widget));
    }),
        state);
    track_dialog(*impl_, dialog, state);
    gtk_widget_show(dialog);
}

void ShellGtk::show_save_dialog(FileDialogOptions const& options, SaveDialogCallback done)
{
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), parent_window(*impl_, options.parent_label),
        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    if (options.default_path) {
        if (options.default_path->has_parent_path())
            gtk_file_chooser_set_current_folder(chooser, options.default_path->parent_path().c_str());
        if (options.default_path->has_filename())
            gtk_file_chooser_set_current_name(chooser, options.default_path->filename().c_str());
    }

    using Path = std::optional<std::filesystem::path>;
    auto* state = new OpenDialog<Path> { impl_.get(), std::nullopt, std::move(done) };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
        auto* state = static_cast<OpenDialog<Path>*>(data);
        if (response == GTK_RESPONSE_ACCEPT) {
            GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget)));
            if (file)
                state->answer = std::filesystem::path(file.get());
        }
        gtk_widget_destroy(GTK_WIDGET(widget));
    }),
        state);
    track_dialog(*impl_, dialog, state);
    gtk_widget_show(dialog);
}

void ShellGtk::send_notification(Notification const& notification, CompletionCallback done)
{
    auto* operation = new PendingOperation {
        .done = std::move(done),
        .what = "notification",
        .cancellable = impl_->cancellable,
        .bus = {},
        .application_name = notification.application_name,
        .title = notification.title,
        .body = notification.body,
    };
    g_bus_get(G_BUS_TYPE_SESSION, impl_->cancellable.get(), on_session_bus, operation);
}

void ShellGtk::open_with_default_application(std::string const& url_or_path, CompletionCallback done)
{
    impl_->open_default(url_or_path, std::move(done));
}

void ShellGtk::Impl::open_default(std::string const& url_or_path, CompletionCallback done)
{
    std::string uri = url_or_path;
    if (url_or_path.starts_with('/')) {
        GErrorPtr error;
        GCharPtr file_uri(g_filename_to_uri(url_or_path.c_str(), nullptr, error.out()));
        if (!file_uri) {
            if (done)
                done(std::unexpected("open " + url_or_path + ": " + error.message()));
            return;
        }
        uri = file_uri.get();
    }
    ZARN_LOG_DEBUG(log, "opening {} with the default application", url_or_path);
    auto* operation = new PendingOperation {
        .done = std::move(done),
        .what = url_or_path,
        .cancellable = cancellable,
        .bus = {},
        .application_name = {},
        .title = {},
        .body = {},
    };
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, cancellable.get(), on_launched, operation);
}

}
