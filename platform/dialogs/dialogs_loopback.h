// The test shell's dialogs (shell_loopback.h): a scripted user. Each script runs on the UI thread
// when its dialog opens; its answer reaches the dialog's callback later, through the UI queue, as
// a user's would. Without a script the user cancels. close_all() answers the dialogs whose answer
// is still on its way as cancelled; the late answer then finds nothing to answer.
//
// Thread rules: those of Dialogs (dialogs.h).
//
// The program never constructs it.
#pragma once

#include <memory>

#include "platform/dialogs/dialogs.h"

namespace zarn::platform::dialogs {

struct ScriptedUser {
    std::function<bool(MessageDialogOptions const& options)> message_dialog {};
    std::function<std::vector<std::filesystem::path>(FileDialogOptions const& options)> open_dialog {};
    std::function<std::optional<std::filesystem::path>(FileDialogOptions const& options)> save_dialog {};
};

class DialogsLoopback final : public Dialogs {
public:
    // `post` queues work for the UI thread (the shell's queue).
    using Post = std::function<void(std::function<void()> work)>;

    DialogsLoopback(ScriptedUser user, Post post);
    // Answers still on their way find nothing to answer.
    ~DialogsLoopback() override;

    DialogsLoopback(DialogsLoopback const&) = delete;
    DialogsLoopback& operator=(DialogsLoopback const&) = delete;

    void show_message(MessageDialogOptions const& options, MessageDialogCallback done) override;
    void show_open(FileDialogOptions const& options, OpenDialogCallback done) override;
    void show_save(FileDialogOptions const& options, SaveDialogCallback done) override;
    void close_all() override;

private:
    struct State;

    template <typename Answer>
    void open(std::function<void(Answer)> done, Answer answer, Answer cancelled);

    ScriptedUser user_;
    Post post_;
    std::shared_ptr<State> state_;
};

}
