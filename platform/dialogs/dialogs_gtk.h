// GTK's own message and file dialogs, for the GTK shell's windows (shell_gtk.h owns them).
// Thread rules: those of Dialogs (dialogs.h); the UI thread is the one running GTK's loop.
#pragma once

#include <memory>
#include <string_view>

#include "platform/dialogs/dialogs.h"

// GTK's window type, without GTK's headers.
struct _GtkWindow;

namespace zarn::platform::dialogs {

class DialogsGtk final : public Dialogs {
public:
    // The toplevel of the window with this label; nullptr when there is none.
    using ParentLookup = std::function<_GtkWindow*(std::string_view label)>;

    explicit DialogsGtk(ParentLookup parent);
    // Answers the dialogs still open as cancelled.
    ~DialogsGtk() override;

    DialogsGtk(DialogsGtk const&) = delete;
    DialogsGtk& operator=(DialogsGtk const&) = delete;

    void show_message(MessageDialogOptions const& options, MessageDialogCallback done) override;
    void show_open(FileDialogOptions const& options, OpenDialogCallback done) override;
    void show_save(FileDialogOptions const& options, SaveDialogCallback done) override;
    void close_all() override;

    struct State;

private:
    ParentLookup parent_;
    std::unique_ptr<State> state_;
};

}
