/*
 * Tests the opener with shell scripts in place of the desktop's programs. Each script logs the
 * arguments it was given and then exits, waits or kills itself as the test asks. The tests compare
 * that log with the target and the returned error with the exact expected text. This covers
 * opening a target as well as finding a settings program on a search path.
 */
#include "platform/opener/opener_xdg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/temp_folder.h"

namespace zarn::platform::opener {
namespace {

using namespace std::chrono_literals;

// A stand-in for xdg-open that writes each argument it got, NUL-terminated, to a log file and
// then does what the test asks.
class FakeProgram {
public:
    // The last parameter is shell text that is run after the logging. The script appends to its
    // log, so a second run with the same name adds to the first one's arguments unless the log is
    // removed in between.
    FakeProgram(zarn::test::TempFolder const& folder, std::string const& name, std::string const& then)
        : path_(folder / name)
        , log_(folder / (name + ".argv"))
    {
        zarn::test::write_file(path_,
            "#!/bin/sh\n"
            "for argument in \"$@\"; do printf '%s\\0' \"$argument\" >> '"
                + log_.string() + "'; done\n" + then + "\n");
        ::chmod(path_.c_str(), 0755);
    }

    std::string path() const { return path_.string(); }

    std::vector<std::string> arguments() const
    {
        std::vector<std::string> list;
        std::string text = zarn::test::read_file(log_);
        // Each argument ends in a NUL and the loop relies on it. The bytes "ab\0c d\0" give "ab"
        // from 0 to 2 and "c d" from 3 to 6, then start is 7, the size, and the loop ends. Empty
        // arguments and newlines survive, which splitting by lines would lose.
        for (std::size_t start = 0; start < text.size();) {
            auto end = text.find('\0', start);
            list.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return list;
    }

private:
    std::filesystem::path path_;
    std::filesystem::path log_;
};

TEST(OpenerXdg, TargetIsOneArgumentNeverShellText)
{
    zarn::test::TempFolder folder { "zarn-opener" };
    // Two of the targets hold commands that would create this file if a shell ever read them, so
    // its absence at the end shows that none did.
    std::string const marker = (folder / "injected").string();
    std::string const targets[] = {
        "https://example.com/a b?q=1&r=2#frag",
        "mailto:someone@example.com",
        "/home/user/My Documents/report (final).pdf",
        "https://example.com/$(touch " + marker + ")",
        "https://example.com/`touch " + marker + "`; touch " + marker,
        "tel:+1 (555) 010-9999",
        "/tmp/name\nwith newline and 'quotes' \"too\" * ?",
    };
    for (std::string const& target : targets) {
        SCOPED_TRACE(target);
        FakeProgram program(folder, "xdg-open", "exit 0");
        auto opener = make_xdg_opener({ .program = program.path() });
        auto opened = opener->open(target);
        EXPECT_TRUE(opened) << opened.error();
        // One element equal to the target: a split at spaces or an expanded * would give a
        // different list.
        EXPECT_EQ(program.arguments(), std::vector<std::string> { target });
        // The next round uses the same log name, and its list must hold that round's target alone.
        std::filesystem::remove(folder / "xdg-open.argv");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(OpenerXdg, FailuresNameTheTargetAndTheCause)
{
    zarn::test::TempFolder folder { "zarn-opener" };
    struct Case {
        std::string script;
        std::string expected_suffix;
    };
    // Statuses 2, 3 and 4 have a cause in words, while 9 stands for one without and gets the bare
    // "failed". In the last case $$ is the script's own pid, so it ends by a signal and has no
    // exit status.
    Case const cases[] = {
        { "exit 3", "no program to open it was found (exit status: 3)" },
        { "exit 4", "the program that opens it failed (exit status: 4)" },
        { "exit 2", "the file does not exist (exit status: 2)" },
        { "exit 9", "failed (exit status: 9)" },
        { "kill -9 $$", "ended by signal: 9 (SIGKILL)" },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.script);
        FakeProgram program(folder, "xdg-open", c.script);
        auto opened = make_xdg_opener({ .program = program.path() })->open("https://example.com/");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "open https://example.com/: " + program.path() + " " + c.expected_suffix);
    }

    // This program cannot be started, so the error comes from the spawn and not from an exit
    // status. Only its start and end are compared, with the part between left open.
    auto missing = make_xdg_opener({ .program = (folder / "no-such-xdg-open").string() })->open("/tmp");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("open /tmp: spawn ")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with("No such file or directory (os error 2)")) << missing.error();
}

// A handler that runs in the foreground is left running: the call answers at the wait limit, and
// the process, which waits for the test's go-ahead, finishes its work afterwards.
TEST(OpenerXdg, StillRunningAtTheLimitCountsAsOpenedAndIsNotKilled)
{
    zarn::test::TempFolder folder { "zarn-opener" };
    auto const go = folder / "go";
    auto const finished = folder / "finished";
    // The script cannot finish before the go file exists, so the check that finished is absent
    // after open() does not depend on timing.
    FakeProgram program(folder, "xdg-open",
        "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; touch '" + finished.string() + "'");
    auto opened = make_xdg_opener({ .program = program.path(), .wait_limit = 30ms })->open("/tmp");
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_FALSE(std::filesystem::exists(finished));
    zarn::test::write_file(go, "");
    // Waits at most 1000 times 10 ms, about 10 s. The file can appear only if the process outlived
    // the call.
    for (int round = 0; round < 1000 && !std::filesystem::exists(finished); ++round)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(finished));
}

TEST(OpenerXdg, MicrophoneSettingsUseTheFirstSettingsProgramFound)
{
    zarn::test::TempFolder folder { "zarn-opener" };
    FakeProgram pavucontrol(folder, "pavucontrol", "exit 0");
    // The search path is the test's folder alone, so settings programs installed on the machine
    // are not found.
    auto opener = make_xdg_opener({ .search_path = folder.path().string() });
    auto opened = opener->open_microphone_settings();
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_EQ(pavucontrol.arguments(), std::vector<std::string> { "--tab=4" });

    // Added after the opener was made and after its first use, yet it is expected to be chosen
    // next: the search must happen at each call. It also comes before pavucontrol, and its failure
    // is reported although pavucontrol is still there.
    FakeProgram gnome(folder, "gnome-control-center", "exit 1");
    auto failed = opener->open_microphone_settings();
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error(), "open microphone settings: " + gnome.path() + " error in command line syntax (exit status: 1)");
    EXPECT_EQ(gnome.arguments(), std::vector<std::string> { "sound" });

    zarn::test::TempFolder empty { "zarn-opener-empty" };
    auto none = make_xdg_opener({ .search_path = empty.path().string() })->open_microphone_settings();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
        "open microphone settings: no settings program found (looked for gnome-control-center, systemsettings, "
        "pavucontrol)");
}

}
}
