/*
 * Plays the user's part in dialogs: a show call asks the script for an answer at once, or takes
 * the cancelled one, and open() posts its delivery. Until then a cancelling closure waits in a map
 * under the dialog's id. Whichever comes first, the posted work or close_all(), removes the entry
 * and answers, so the other finds none.
 */
#include "platform/dialogs/dialogs_loopback.h"

#include <cstdint>
#include <map>
#include <utility>

namespace zarn::platform::dialogs {

struct DialogsLoopback::State {
    // Dialogs whose answer is on its way, by id: each entry answers its dialog as cancelled.
    std::map<std::uint64_t, std::function<void()>> open_dialogs;
    std::uint64_t next_id = 1;
};

DialogsLoopback::DialogsLoopback(ScriptedUser user, Post post)
    : user_(std::move(user))
    , post_(std::move(post))
    , state_(std::make_shared<State>())
{
}

DialogsLoopback::~DialogsLoopback() = default;

template <typename Answer>
void DialogsLoopback::open(std::function<void(Answer)> done, Answer answer, Answer cancelled)
{
    std::uint64_t const id = state_->next_id++;
    // Copies done, because the posted closure below moves it.
    state_->open_dialogs.emplace(id, [done, cancelled] {
        if (done)
            done(cancelled);
    });
    post_([weak_state = std::weak_ptr<State>(state_), id, done = std::move(done), answer = std::move(answer)] {
        auto state = weak_state.lock();
        // Erasing the entry claims the answer: after close_all() the erase returns 0 and the
        // callback is not called again.
        if (state && state->open_dialogs.erase(id) != 0 && done)
            done(answer);
    });
}

void DialogsLoopback::show_message(MessageDialogOptions const& options, MessageDialogCallback done)
{
    bool const is_accepted = user_.message_dialog ? user_.message_dialog(options) : false;
    open<bool>(std::move(done), is_accepted, false);
}

void DialogsLoopback::show_open(FileDialogOptions const& options, OpenDialogCallback done)
{
    auto paths = user_.open_dialog ? user_.open_dialog(options) : std::vector<std::filesystem::path> {};
    open<std::vector<std::filesystem::path>>(std::move(done), std::move(paths), {});
}

void DialogsLoopback::show_save(FileDialogOptions const& options, SaveDialogCallback done)
{
    auto path = user_.save_dialog ? user_.save_dialog(options) : std::nullopt;
    open<std::optional<std::filesystem::path>>(std::move(done), std::move(path), std::nullopt);
}

void DialogsLoopback::close_all()
{
    // Emptying the map first lets a callback open a new dialog without this loop cancelling it.
    auto open_dialogs = std::exchange(state_->open_dialogs, {});
    for (auto& [id, cancel] : open_dialogs)
        cancel();
}

}
