#include "platform/dialogs/dialogs_fake.h"
#include "platform/dialogs/dialogs_loopback.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "platform/tests/dialogs_conformance.h"
#include "testing/temp_folder.h"

namespace zarn::platform::dialogs::test {
namespace {

// What the user will answer, kind by kind, in the order the dialogs open.
struct Script {
    std::deque<bool> messages;
    std::deque<std::vector<std::filesystem::path>> picks;
    std::deque<std::optional<std::filesystem::path>> saves;

    template <typename T>
    static T next(std::deque<T>& answers, T cancelled)
    {
        if (answers.empty())
            return cancelled;
        T answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

class HarnessBase {
public:
    std::filesystem::path file(std::string const& name)
    {
        auto const path = folder_.path() / name;
        std::ofstream(path) << name;
        return path;
    }
    void will_answer_message(bool is_accepted) { script_.messages.push_back(is_accepted); }
    void will_pick(std::vector<std::filesystem::path> paths) { script_.picks.push_back(std::move(paths)); }
    void will_save(std::optional<std::filesystem::path> path) { script_.saves.push_back(std::move(path)); }

protected:
    zarn::test::TempFolder folder_ { "zarn-dialogs" };
    Script script_;
};

// The fake: the test answers each open dialog.
class FakeHarness : public HarnessBase {
public:
    Dialogs& dialogs() { return fake_; }
    void act()
    {
        while (fake_.answer_message_dialog(Script::next(script_.messages, false))) { }
        while (fake_.answer_open_dialog(Script::next(script_.picks, {}))) { }
        while (fake_.answer_save_dialog(Script::next(script_.saves, {}))) { }
    }
    void idle() { }

private:
    DialogsFake fake_;
};

// The test shell's scripted user: answers come through the UI queue, here a plain one.
class LoopbackHarness : public HarnessBase {
public:
    Dialogs& dialogs() { return loopback_; }
    void act() { idle(); }
    void idle()
    {
        while (!queue_.empty()) {
            auto work = std::move(queue_.front());
            queue_.pop_front();
            work();
        }
    }

private:
    std::deque<std::function<void()>> queue_;
    DialogsLoopback loopback_ {
        ScriptedUser {
            .message_dialog = [this](MessageDialogOptions const&) { return Script::next(script_.messages, false); },
            .open_dialog = [this](FileDialogOptions const&) { return Script::next(script_.picks, {}); },
            .save_dialog = [this](FileDialogOptions const&) { return Script::next(script_.saves, {}); },
        },
        [this](std::function<void()> work) { queue_.push_back(std::move(work)); },
    };
};

}

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, DialogsConformance, FakeHarness);
INSTANTIATE_TYPED_TEST_SUITE_P(Loopback, DialogsConformance, LoopbackHarness);

}
