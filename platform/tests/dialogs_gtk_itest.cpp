/*
 * Runs the dialogs conformance suite on real GTK dialogs, with the harness acting as the user.
 * act() finds the visible dialogs, answers each from the script according to its kind, and waits
 * for them to close. GTK's work and the answer callbacks run on the test's own thread, whenever
 * the harness iterates the main context.
 */
#include "platform/dialogs/dialogs_gtk.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>

#include "platform/glib/gobject_ptr.h"
#include "platform/tests/dialogs_conformance.h"

namespace zarn::platform::dialogs::test {
namespace {

using namespace std::chrono_literals;

// GTK's dialogs on the Xvfb display of this binary (shell_gtk_itest.cpp's environment); the
// harness plays the user through GTK's own calls: picking files in the chooser, typing a name,
// pressing a button.
class GtkHarness : public ScriptedUserHarness {
public:
    // GTK is initialised on the first call and the result is kept for later tests. The fixture
    // asks before it builds the harness, so a missing display skips the test.
    static std::optional<std::string> skip_reason()
    {
        static bool const is_ready = gtk_init_check(nullptr, nullptr) != FALSE;
        if (!is_ready)
            return "GTK cannot open the display";
        return std::nullopt;
    }

    GtkHarness() = default;
    ~GtkHarness()
    {
        // Work left over from closing runs here, while the members still exist, and not in the
        // next test.
        dialogs_.close_all();
        idle();
    }

    Dialogs& dialogs() { return dialogs_; }

    void act()
    {
        idle();
        // A snapshot, since answering a dialog can change GTK's own list. Oldest first matters
        // when two dialogs of one kind share a script queue.
        auto const dialogs = open_dialogs();
        for (GtkWidget* dialog : dialogs) {
            if (GTK_IS_MESSAGE_DIALOG(dialog))
                answer_message(GTK_DIALOG(dialog));
            else if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SAVE)
                answer_save(dialog);
            else
                answer_open(dialog);
        }
        // The chooser checks a name to save to (asynchronously) before it lets the answer through.
        EXPECT_TRUE(wait_until([] { return open_dialogs().empty(); })) << "a dialog stayed open";
        idle();
    }

    void idle()
    {
        // Runs what is ready and never blocks, so slower work such as loading a folder needs
        // wait_until().
        while (g_main_context_iteration(nullptr, FALSE) != FALSE) { }
    }

private:
    // The visible dialogs of this process, oldest first (GTK lists the newest first).
    static std::vector<GtkWidget*> open_dialogs()
    {
        std::vector<GtkWidget*> found;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            auto* widget = GTK_WIDGET(item->data);
            // Hidden dialogs are left out, so an answered one counts as gone even before it is
            // destroyed.
            if ((GTK_IS_MESSAGE_DIALOG(widget) || GTK_IS_FILE_CHOOSER_DIALOG(widget)) && gtk_widget_get_visible(widget))
                found.insert(found.begin(), widget);
        }
        // Frees the list cells alone; the widgets still belong to GTK.
        g_list_free(toplevels);
        return found;
    }

    // Lets the chooser load its folder until `is_done` holds.
    static bool wait_until(std::function<bool()> const& is_done)
    {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (!is_done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Sleeps just when nothing was ready, which keeps the wait from spinning without
            // delaying pending events.
            if (g_main_context_iteration(nullptr, FALSE) == FALSE)
                g_usleep(5'000);
        }
        return true;
    }

    void answer_message(GtkDialog* dialog)
    {
        // An unscripted message dialog gets No, as the script's default is false.
        gtk_dialog_response(dialog, script_.next_message() ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
    }

    void answer_open(GtkWidget* dialog)
    {
        auto paths = script_.next_pick();
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (paths.empty()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return;
        }
        for (auto const& path : paths) {
            // The selection may take effect only once the folder has loaded, so each path is
            // confirmed before the next is selected or the dialog accepted.
            gtk_file_chooser_select_filename(chooser, path.c_str());
            EXPECT_TRUE(wait_until([&] {
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                bool is_selected = false;
                for (GSList* item = files; item != nullptr; item = item->next)
                    is_selected = is_selected || path == static_cast<char const*>(item->data);
                // The caller owns both the list and the names in it.
                g_slist_free_full(files, g_free);
                return is_selected;
            })) << "the chooser never selected "
                << path;
        }
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }

    void answer_save(GtkWidget* dialog)
    {
        auto path = script_.next_save();
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (!path) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return;
        }
        // The name field takes a bare file name, so the folder is set separately; the file needn't
        // exist yet.
        gtk_file_chooser_set_current_folder(chooser, path->parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path->filename().c_str());
        EXPECT_TRUE(wait_until([&] {
            glib::GCharPtr chosen(gtk_file_chooser_get_filename(chooser));
            return chosen && std::filesystem::path(chosen.get()) == *path;
        })) << "the chooser never showed the name";
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }

    // No window name resolves to a parent, so the dialogs open without one.
    DialogsGtk dialogs_ { [](std::string_view) -> GtkWindow* { return nullptr; } };
};

}

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, DialogsConformance, GtkHarness);

}
