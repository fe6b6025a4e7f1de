/*
 * Records each dialog's options for good and queues its callback until the test answers it. Every
 * kind has its own queue, while open_order_ holds the kinds in the order shown; the two must
 * change together, one entry each per dialog. The answer methods take the oldest callback of their
 * kind, update the order and only then run it.
 */
#include "platform/dialogs/dialogs_fake.h"

#include <algorithm>
#include <utility>

namespace zarn::platform::dialogs {

namespace {

// Takes the oldest open dialog's callback of one kind.
template <typename Callback>
Callback take_oldest(std::deque<Callback>& open)
{
    // The queue must not be empty; the answer methods check that first.
    Callback done = std::move(open.front());
    open.pop_front();
    return done;
}

}

void DialogsFake::show_message(MessageDialogOptions const& options, MessageDialogCallback done)
{
    message_dialogs_.push_back(options);
    open_message_dialogs_.push_back(std::move(done));
    open_order_.push_back(Kind::Message);
}

void DialogsFake::show_open(FileDialogOptions const& options, OpenDialogCallback done)
{
    open_dialogs_.push_back(options);
    open_open_dialogs_.push_back(std::move(done));
    open_order_.push_back(Kind::Open);
}

void DialogsFake::show_save(FileDialogOptions const& options, SaveDialogCallback done)
{
    save_dialogs_.push_back(options);
    open_save_dialogs_.push_back(std::move(done));
    open_order_.push_back(Kind::Save);
}

void DialogsFake::close_all()
{
    // The front kind's oldest dialog is the oldest of all, and answering it removes the front. A
    // dialog shown by a callback meanwhile is closed by the same loop.
    while (!open_order_.empty()) {
        switch (open_order_.front()) {
        case Kind::Message:
            (void)answer_message_dialog(false);
            break;
        case Kind::Open:
            (void)answer_open_dialog({});
            break;
        case Kind::Save:
            (void)answer_save_dialog(std::nullopt);
            break;
        }
    }
}

void DialogsFake::answered(Kind kind)
{
    // The first match is the oldest dialog of that kind: answering a message in Open, Message,
    // Open leaves Open, Open. A match must exist, since erase() may not be given the end.
    open_order_.erase(std::ranges::find(open_order_, kind));
}

bool DialogsFake::answer_message_dialog(bool is_accepted)
{
    if (open_message_dialogs_.empty())
        return false;
    auto done = take_oldest(open_message_dialogs_);
    // Done before the callback runs, so that a callback which shows or answers another dialog
    // finds the queues and the order in step.
    answered(Kind::Message);
    if (done)
        done(is_accepted);
    return true;
}

bool DialogsFake::answer_open_dialog(std::vector<std::filesystem::path> paths)
{
    if (open_open_dialogs_.empty())
        return false;
    auto done = take_oldest(open_open_dialogs_);
    answered(Kind::Open);
    if (done)
        done(std::move(paths));
    return true;
}

bool DialogsFake::answer_save_dialog(std::optional<std::filesystem::path> path)
{
    if (open_save_dialogs_.empty())
        return false;
    auto done = take_oldest(open_save_dialogs_);
    answered(Kind::Save);
    if (done)
        done(std::move(path));
    return true;
}

}
