#include "platform/dialogs/dialogs_fake.h"
#include "platform/dialogs/dialogs_loopback.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/tests/dialogs_conformance.h"

namespace zarn::platform::dialogs::test {
namespace {

// The fake: the test answers each open dialog.
class FakeHarness : public ScriptedUserHarness {
public:
    Dialogs& dialogs() { return fake_; }
    void act()
    {
        // The script is read before each call, including the last one that finds no dialog, so a
        // surplus answer is used up here.
        while (fake_.answer_message_dialog(script_.next_message())) { }
        while (fake_.answer_open_dialog(script_.next_pick())) { }
        while (fake_.answer_save_dialog(script_.next_save())) { }
    }
    void idle() { }

private:
    DialogsFake fake_;
};

// The test shell's scripted user: answers come through the UI queue, here a plain one.
class LoopbackHarness : public ScriptedUserHarness {
public:
    Dialogs& dialogs() { return loopback_; }
    void act() { idle(); }
    void idle()
    {
        while (!queue_.empty()) {
            // Removed before it runs, because the work may queue more, which this loop then runs
            // too.
            auto work = std::move(queue_.front());
            queue_.pop_front();
            work();
        }
    }

private:
    // Declared before loopback_, so the queue outlives the object that posts to it.
    std::deque<std::function<void()>> queue_;
    DialogsLoopback loopback_ {
        ScriptedUser {
            .message_dialog = [this](MessageDialogOptions const&) { return script_.next_message(); },
            .open_dialog = [this](FileDialogOptions const&) { return script_.next_pick(); },
            .save_dialog = [this](FileDialogOptions const&) { return script_.next_save(); },
        },
        [this](std::function<void()> work) { queue_.push_back(std::move(work)); },
    };
};

}

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, DialogsConformance, FakeHarness);
INSTANTIATE_TYPED_TEST_SUITE_P(Loopback, DialogsConformance, LoopbackHarness);

}
