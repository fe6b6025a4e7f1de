// What every Dialogs must do, written once and run on the fake and the test shell's scripted user
// (dialogs_test.cpp) and on GTK's dialogs under Xvfb (dialogs_gtk_itest.cpp), so that neither
// stand-in can drift from the real dialogs.
//
// A harness plays the user (ScriptedUserHarness below gives the user's side). Its members:
//   Dialogs& dialogs();
//   std::filesystem::path file(name)            an existing file the user may pick
//   void will_answer_message(bool)              the user's answer to the next message dialog
//   void will_pick(std::vector<path>)           ... to the next open dialog (empty: cancel)
//   void will_save(std::optional<path>)         ... to the next save dialog (none: cancel)
//   void act()                                  the user answers every open dialog as scripted,
//                                               and the UI thread runs until the answers are in
//   void idle()                                 the UI thread runs what is queued, the user does
//                                               nothing
//
// Included by exactly one test file of each binary.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/dialogs.h"
#include "platform/tests/harness_test.h"
#include "testing/temp_folder.h"

namespace zarn::platform::dialogs::test {

// What a harness's user will answer, kind by kind, in the order the dialogs open; with nothing
// scripted, the user cancels.
struct UserScript {
    std::deque<bool> messages;
    std::deque<std::vector<std::filesystem::path>> picks;
    std::deque<std::optional<std::filesystem::path>> saves;

    bool next_message() { return next(messages, false); }
    std::vector<std::filesystem::path> next_pick() { return next(picks, {}); }
    std::optional<std::filesystem::path> next_save() { return next(saves, {}); }

private:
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

// The user's side that every harness shares: files to pick, in a folder of the test's own, and
// the script of answers.
class ScriptedUserHarness {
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
    UserScript script_;
};

template <typename Harness>
class DialogsConformance : public platform::test::HarnessTest<Harness> {
protected:
    // Every answer each dialog gave, in the order they came.
    struct Answers {
        std::vector<std::string> order;
        std::vector<bool> message;
        std::vector<std::vector<std::filesystem::path>> open;
        std::vector<std::optional<std::filesystem::path>> save;
    };

    void show_all(Answers& answers, std::filesystem::path const& folder)
    {
        auto& dialogs = this->harness->dialogs();
        dialogs.show_message(
            MessageDialogOptions { .title = "Quit?", .message = "Really?", .buttons = MessageButtons::YesNo },
            [&answers](bool is_accepted) {
                answers.order.push_back("message");
                answers.message.push_back(is_accepted);
            });
        dialogs.show_open(FileDialogOptions { .title = "Pick", .default_path = folder, .allows_multiple = true },
            [&answers](std::vector<std::filesystem::path> paths) {
                answers.order.push_back("open");
                answers.open.push_back(std::move(paths));
            });
        dialogs.show_save(FileDialogOptions { .title = "Save", .default_path = folder / "report.pdf" },
            [&answers](std::optional<std::filesystem::path> path) {
                answers.order.push_back("save");
                answers.save.push_back(std::move(path));
            });
    }
};

TYPED_TEST_SUITE_P(DialogsConformance);

TYPED_TEST_P(DialogsConformance, TheUsersChoiceReachesEachCallbackOnceAndNotFromInsideTheCall)
{
    auto& h = *this->harness;
    auto const a = h.file("a.wav");
    auto const chosen = a.parent_path() / "chosen.pdf";
    h.will_answer_message(true);
    h.will_pick({ a });
    h.will_save(chosen);

    typename TestFixture::Answers answers;
    this->show_all(answers, a.parent_path());
    EXPECT_TRUE(answers.order.empty()) << "a dialog is answered later, by the user";
    h.act();

    EXPECT_EQ(answers.message, (std::vector<bool> { true }));
    EXPECT_EQ(answers.open, (std::vector<std::vector<std::filesystem::path>> { { a } }));
    EXPECT_EQ(answers.save, (std::vector<std::optional<std::filesystem::path>> { chosen }));

    h.idle();
    EXPECT_EQ(answers.order.size(), 3U) << "each dialog answers once";
}

TYPED_TEST_P(DialogsConformance, ACancelledDialogAnswersNothingChosen)
{
    auto& h = *this->harness;
    auto const folder = h.file("a.wav").parent_path();
    h.will_answer_message(false);
    h.will_pick({});
    h.will_save(std::nullopt);

    typename TestFixture::Answers answers;
    this->show_all(answers, folder);
    h.act();

    EXPECT_EQ(answers.message, (std::vector<bool> { false }));
    EXPECT_EQ(answers.open, (std::vector<std::vector<std::filesystem::path>> { {} }));
    EXPECT_EQ(answers.save, (std::vector<std::optional<std::filesystem::path>> { std::nullopt }));
}

TYPED_TEST_P(DialogsConformance, CloseAllAnswersTheOpenDialogsAsCancelledOldestFirstAndOnce)
{
    auto& h = *this->harness;
    auto const a = h.file("a.wav");
    // What the user would have answered, had the dialogs stayed.
    h.will_answer_message(true);
    h.will_pick({ a });
    h.will_save(a.parent_path() / "chosen.pdf");

    typename TestFixture::Answers answers;
    this->show_all(answers, a.parent_path());
    h.dialogs().close_all();

    EXPECT_EQ(answers.order, (std::vector<std::string> { "message", "open", "save" }));
    EXPECT_EQ(answers.message, (std::vector<bool> { false }));
    EXPECT_EQ(answers.open, (std::vector<std::vector<std::filesystem::path>> { {} }));
    EXPECT_EQ(answers.save, (std::vector<std::optional<std::filesystem::path>> { std::nullopt }));

    // A late answer finds its dialog already answered.
    h.act();
    h.idle();
    EXPECT_EQ(answers.order.size(), 3U);

    // Closing with none open answers nothing.
    h.dialogs().close_all();
    EXPECT_EQ(answers.order.size(), 3U);
}

REGISTER_TYPED_TEST_SUITE_P(DialogsConformance, TheUsersChoiceReachesEachCallbackOnceAndNotFromInsideTheCall,
    ACancelledDialogAnswersNothingChosen, CloseAllAnswersTheOpenDialogsAsCancelledOldestFirstAndOnce);

}
