// Message and file dialogs: what a page's dialog module and the program's own commands ask the
// user. A shell owns the dialogs of its windows (Shell::dialogs()): the GTK dialogs
// (dialogs_gtk.h), the test shell's scripted ones (dialogs_loopback.h) and the fake that a test
// answers (dialogs_fake.h). All of them pass tests/dialogs_conformance.h.
//
// Every dialog is answered exactly once, through its callback: with the user's choice, or as
// cancelled when it goes without one (its parent window closed, the owning shell ended or called
// close_all()). A dialog is modal to its parent window; with no parent, or one that does not
// exist, it is a dialog of its own. Nothing here fails: a dialog that cannot be shown is answered
// as cancelled.
//
// Thread rules: UI thread only; other threads post() a closure to the shell that calls it. The
// callbacks run on the UI thread, never from inside the call that shows the dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform::dialogs {

enum class MessageLevel { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

// Every member of the option records has an initializer, so that designated initializers may
// leave any of them out.
struct MessageDialogOptions {
    std::string title {};
    std::string message {};
    MessageLevel level = MessageLevel::Info;
    MessageButtons buttons = MessageButtons::Ok;
    // The window the dialog belongs to; absent or unknown: a dialog of its own.
    std::optional<std::string> parent_label {};
};

struct FileFilter {
    std::string name {};
    // Without the dot: "wav", "png".
    std::vector<std::string> extensions {};
};

struct FileDialogOptions {
    std::string title {};
    std::vector<FileFilter> filters {};
    // Open dialogs: the folder to start in. Save dialogs: the proposed file (its folder and name).
    std::optional<std::filesystem::path> default_path {};
    // Open dialogs only: pick folders instead of files, and allow several.
    bool picks_folders = false;
    bool allows_multiple = false;
    std::optional<std::string> parent_label {};
};

// true when the user chose OK or Yes.
using MessageDialogCallback = std::function<void(bool is_accepted)>;
// The chosen paths; empty when the user cancelled.
using OpenDialogCallback = std::function<void(std::vector<std::filesystem::path> paths)>;
// The chosen path; absent when the user cancelled.
using SaveDialogCallback = std::function<void(std::optional<std::filesystem::path> path)>;

class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void show_message(MessageDialogOptions const& options, MessageDialogCallback done) = 0;
    virtual void show_open(FileDialogOptions const& options, OpenDialogCallback done) = 0;
    virtual void show_save(FileDialogOptions const& options, SaveDialogCallback done) = 0;

    // Answers every dialog still open as cancelled, oldest first. The owning shell calls it when
    // the program ends.
    virtual void close_all() = 0;
};

}
