/*
 * Checks the call that does everything at once: it spawns a program, gathers both output streams
 * up to their caps, returns the exit status with them and leaves nothing of the process group
 * running. A run that could not start or ran out of time comes back as an error text instead.
 * Grandchildren report their pid through a file or through the output, and /proc then tells
 * whether they are still alive.
 */
#include "common/process/run_to_completion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "testing/temp_folder.h"

namespace zarn::common::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True while the process exists and has not exited (a zombie has exited).
bool is_running(int pid)
{
    std::ifstream stat_file(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    if (!std::getline(stat_file, line))
        return false;
    auto const name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z'
        && line[name_end + 2] != 'X';
}

bool stops_running_soon(int pid)
{
    // Polls for up to about a second, since a killed grandchild is not ours to wait for.
    for (int attempt = 0; attempt < 100 && is_running(pid); ++attempt)
        std::this_thread::sleep_for(10ms);
    return !is_running(pid);
}

int read_pid_file(fs::path const& file)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream input(file);
        // A missing or still empty file fails to parse and is tried again; 0 after 100 tries means
        // no pid, which the caller rejects.
        int pid = 0;
        if (input >> pid)
            return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

class ProcessRunToCompletion : public testing::Test {
protected:
    // Must stay before folder_, whose initialiser reads it: members are built in the order of
    // declaration.
    zarn::test::TempFolder temp_ { "zarn-process" };
    fs::path folder_ = temp_.path();
};

TEST_F(ProcessRunToCompletion, CollectsBothStreamsAndTheExitStatus)
{
    auto run = run_to_completion({ .program = "/bin/sh", .arguments = { "-c", "printf out; printf err >&2; exit 2" } });
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, ExitStatus::exited(2));
    EXPECT_EQ(run->stdout_bytes, "out");
    EXPECT_EQ(run->stderr_bytes, "err");
    EXPECT_FALSE(run->stdout_truncated);
    EXPECT_FALSE(run->stderr_truncated);
}

TEST_F(ProcessRunToCompletion, KeepsOutputUpToTheCapsAndDrainsTheRest)
{
    // Far more than a pipe holds: a child left blocked on a full pipe would hit the time limit.
    auto run = run_to_completion(
        { .program = "/bin/sh", .arguments = { "-c", "head -c 300000 /dev/zero; printf 0123456789 >&2" } },
        { .time_limit = 5s, .stdout_limit_bytes = 1000, .stderr_limit_bytes = 10 });
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->status.success());
    // The kept bytes are NULs, so the output is measured by length, not ended at the first zero:
    // 1000 of 300000 are kept.
    EXPECT_EQ(run->stdout_bytes, std::string(1000, '\0'));
    EXPECT_TRUE(run->stdout_truncated);
    EXPECT_EQ(run->stderr_bytes, "0123456789"); // exactly the cap is not truncated
    EXPECT_FALSE(run->stderr_truncated);
}

TEST_F(ProcessRunToCompletion, PipedStandardInputIsClosedAtOnce)
{
    // cat would wait forever on a pipe left open; only a closed one lets it exit within the limit.
    auto run = run_to_completion({ .program = "/bin/cat", .stdin_mode = Stdio::Pipe }, { .time_limit = 2s });
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->stdout_bytes, "");
}

TEST_F(ProcessRunToCompletion, TimeLimitKillsTheWholeGroup)
{
    // A timed-out run returns no output, so the pid travels through a file, passed to the script
    // as $1.
    fs::path const pid_file = folder_ / "grandchild.pid";
    auto const started = std::chrono::steady_clock::now();
    auto run = run_to_completion(
        { .program = "/bin/sh", .arguments = { "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string() } },
        { .time_limit = 200ms });
    auto const elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "/bin/sh timed out after 200 ms");
    EXPECT_GE(elapsed, 200ms);
    // The sleep inherited the output pipes and could hold them for 30 s; returning this early
    // shows that the run does not wait for it.
    EXPECT_LT(elapsed, 1500ms);
    int const grandchild = read_pid_file(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(stops_running_soon(grandchild));
}

TEST_F(ProcessRunToCompletion, NothingTheChildStartedOutlivesTheRun)
{
    // The leader exits at once; its background sleep has let go of the output pipes.
    auto run = run_to_completion(
        { .program = "/bin/sh", .arguments = { "-c", "sleep 30 >/dev/null 2>&1 & echo $!" } }, { .time_limit = 2s });
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->status.success());
    // atoi stops at the newline and gives 0 without digits, which the next line refuses.
    int const grandchild = std::atoi(run->stdout_bytes.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(stops_running_soon(grandchild));
}

TEST_F(ProcessRunToCompletion, SpawnFailureIsTheErrorText)
{
    auto run = run_to_completion({ .program = "/nonexistent/zarn-program" });
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "spawn /nonexistent/zarn-program: No such file or directory (os error 2)");
}

}
}
