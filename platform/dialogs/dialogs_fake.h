// Dialogs for tests: each dialog is recorded and stays open until the test answers it, oldest
// first within its kind, as a user would. Answering with none open is a test error and returns
// false. Thread rules: those of Dialogs (dialogs.h); the test's thread is the UI thread.
//
// The program never constructs it.
#pragma once

#include <deque>

#include "platform/dialogs/dialogs.h"

namespace zarn::platform::dialogs {

class DialogsFake final : public Dialogs {
public:
    void show_message(MessageDialogOptions const& options, MessageDialogCallback done) override;
    void show_open(FileDialogOptions const& options, OpenDialogCallback done) override;
    void show_save(FileDialogOptions const& options, SaveDialogCallback done) override;
    void close_all() override;

    // Every dialog shown so far, answered or not.
    std::vector<MessageDialogOptions> const& message_dialogs() const { return message_dialogs_; }
    std::vector<FileDialogOptions> const& open_dialogs() const { return open_dialogs_; }
    std::vector<FileDialogOptions> const& save_dialogs() const { return save_dialogs_; }

    bool answer_message_dialog(bool is_accepted);
    bool answer_open_dialog(std::vector<std::filesystem::path> paths);
    bool answer_save_dialog(std::optional<std::filesystem::path> path);

private:
    std::vector<MessageDialogOptions> message_dialogs_;
    std::vector<FileDialogOptions> open_dialogs_;
    std::vector<FileDialogOptions> save_dialogs_;
    std::deque<MessageDialogCallback> open_message_dialogs_;
    std::deque<OpenDialogCallback> open_open_dialogs_;
    std::deque<SaveDialogCallback> open_save_dialogs_;
    enum class Kind { Message, Open, Save };
    void answered(Kind kind);

    // The kinds of the open dialogs in the order they were shown, so that close_all() answers
    // them oldest first.
    std::deque<Kind> open_order_;
};

}
