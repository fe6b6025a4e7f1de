/*
 * Shows native GTK message, open and save dialogs without blocking and hands the result to a
 * callback. A show call builds the dialog, allocates a small record with a provisional answer and
 * the callback, connects it to the dialog's signals and returns. A response writes the answer into
 * the record and destroys the dialog; the destroy handler then delivers whatever the record holds.
 * Cancelling, closing the parent and close_all() therefore end in the same handler, which also
 * needs the list of open dialogs to exist still.
 */
#include "platform/dialogs/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "platform/glib/gobject_ptr.h"

namespace zarn::platform::dialogs {

struct DialogsGtk::State {
    // Open dialogs, oldest first; each leaves the list when it is destroyed.
    std::vector<GtkWidget*> dialogs;
};

namespace {

using glib::GCharPtr;

// One open dialog: answered exactly once, when the dialog goes, whatever made it go (the user,
// its parent window closing, the loop ending).
template <typename Answer>
struct OpenDialog {
    // Not owned; the destroy handler reads it, so the state must still exist when the dialog goes.
    DialogsGtk::State* owner;
    // Starts as the cancelled answer, so a dialog destroyed without a response reports a cancel.
    Answer answer {};
    std::function<void(Answer)> done;
};

// Takes ownership of the record: the destroy handler wraps it in a unique_ptr, which frees it once
// the callback has returned.
template <typename Answer>
void track_dialog(DialogsGtk::State& owner, GtkWidget* dialog, OpenDialog<Answer>* state)
{
    owner.dialogs.push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        std::unique_ptr<OpenDialog<Answer>> state(static_cast<OpenDialog<Answer>*>(data));
        // The dialog leaves the list before the callback runs, so a callback that calls
        // close_all() does not destroy this widget again.
        std::erase(state->owner->dialogs, widget);
        if (state->done)
            state->done(std::move(state->answer));
    }),
        state);
}

// Info leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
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

// OkCancel and YesNo differ only in their labels for the caller, since show_message() reads both
// OK and Yes as true.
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

// Turns extensions into glob patterns. Matching is case-sensitive, so a letter becomes a set of
// two and a character without case is copied: "mp3" gives "*.[mM][pP]3".
void add_filters(GtkFileChooser* chooser, std::vector<FileFilter> const& filters)
{
    for (auto const& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions) {
            // Extensions match whatever their case.
            std::string pattern = "*.";
            // The ASCII functions ignore the locale and leave the bytes of multi-byte UTF-8
            // characters alone, so those sequences stay intact.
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
        // The chooser takes over the new filter's floating reference, so nothing is unreferenced
        // here.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
}

}

DialogsGtk::DialogsGtk(ParentLookup parent)
    : parent_(std::move(parent))
    , state_(std::make_unique<State>())
{
}

// Members are destroyed after this body, so the destroy handlers still find state_.
DialogsGtk::~DialogsGtk()
{
    close_all();
}

void DialogsGtk::close_all()
{
    // Destroying a dialog answers it as cancelled.
    auto open = std::exchange(state_->dialogs, {});
    // Loops over the moved-out list because each destroy handler erases from the state's own list,
    // which would invalidate the iteration.
    for (GtkWidget* dialog : open)
        gtk_widget_destroy(dialog);
}

void DialogsGtk::show_message(MessageDialogOptions const& options, MessageDialogCallback done)
{
    GtkWindow* parent = options.parent_label && parent_ ? parent_(*options.parent_label) : nullptr;
    // The text is an argument of "%s", so a percent sign in it is shown and not read as a format.
    GtkWidget* dialog
        = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            message_type(options.level), buttons_type(options.buttons), "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* state = new OpenDialog<bool> { state_.get(), false, std::move(done) };
    // Closing the window from its frame also arrives as a response, neither OK nor Yes, so the
    // answer stays false.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
        static_cast<OpenDialog<bool>*>(data)->answer = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        // This runs the destroy handler, which frees the record; data must not be used afterwards.
        gtk_widget_destroy(GTK_WIDGET(widget));
    }),
        state);
    track_dialog(*state_, dialog, state);
    gtk_widget_show(dialog);
}

void DialogsGtk::show_open(FileDialogOptions const& options, OpenDialogCallback done)
{
    GtkWindow* parent = options.parent_label && parent_ ? parent_(*options.parent_label) : nullptr;
    GtkFileChooserAction const action
        = options.picks_folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        options.title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.allows_multiple ? TRUE : FALSE);
    add_filters(chooser, options.filters);
    if (options.default_path)
        gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());

    using Paths = std::vector<std::filesystem::path>;
    auto* state = new OpenDialog<Paths> { state_.get(), {}, std::move(done) };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
        auto* state = static_cast<OpenDialog<Paths>*>(data);
        // Other responses leave the list empty, which is how a cancel is reported.
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(widget));
            // Each name is copied into a path, so the list and its strings can be freed right
            // after.
            for (GSList* item = files; item != nullptr; item = item->next)
                state->answer.emplace_back(static_cast<char const*>(item->data));
            g_slist_free_full(files, g_free);
        }
        gtk_widget_destroy(GTK_WIDGET(widget));
    }),
        state);
    track_dialog(*state_, dialog, state);
    gtk_widget_show(dialog);
}

void DialogsGtk::show_save(FileDialogOptions const& options, SaveDialogCallback done)
{
    GtkWindow* parent = options.parent_label && parent_ ? parent_(*options.parent_label) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    // Splits the path into a start folder and a suggested name: "/tmp/out/a.txt" gives "/tmp/out"
    // and "a.txt", a bare "a.txt" sets only the name, and "/tmp/out/" sets only the folder.
    if (options.default_path) {
        if (options.default_path->has_parent_path())
            gtk_file_chooser_set_current_folder(chooser, options.default_path->parent_path().c_str());
        if (options.default_path->has_filename())
            gtk_file_chooser_set_current_name(chooser, options.default_path->filename().c_str());
    }

    using Path = std::optional<std::filesystem::path>;
    auto* state = new OpenDialog<Path> { state_.get(), std::nullopt, std::move(done) };
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
        auto* state = static_cast<OpenDialog<Path>*>(data);
        if (response == GTK_RESPONSE_ACCEPT) {
            GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget)));
            // A choice without a local file name gives null and is reported like a cancel.
            if (file)
                state->answer = std::filesystem::path(file.get());
        }
        gtk_widget_destroy(GTK_WIDGET(widget));
    }),
        state);
    track_dialog(*state_, dialog, state);
    gtk_widget_show(dialog);
}

}
