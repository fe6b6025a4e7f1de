/*
 * Exercises the blocking handle of a child process against the real kernel: how exits and signals
 * are told apart, when a zombie is reaped, and how far a kill reaches. Helpers read process states
 * from /proc, so the tests can compare what the system sees with what the handle reports. Waiting
 * and reaping are separate steps: a wait learns the status and leaves the zombie, and a later
 * kill-and-reap or the end of the handle removes it. Where a background grandchild is needed, the
 * shell prints its pid on a pipe, and reading that line also keeps test and shell in step.
 */
#include "common/process/child.h"

#include "common/process/spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace zarn::common::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process's state letter from /proc/<pid>/stat ('R', 'S', 'Z', …), nullopt once it is gone.
std::optional<char> process_state(int pid)
{
    std::ifstream stat_file(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    if (!std::getline(stat_file, line))
        return std::nullopt;
    // "pid (name) S ppid pgrp ...": the name may hold anything, so parse after the last ')'.
    auto const name_end = line.rfind(')');
    // In "7 (sh) S 1 ..." the last ')' is at index 5 and the state at 7; the size check keeps that
    // index in range.
    if (name_end == std::string::npos || name_end + 2 >= line.size())
        return std::nullopt;
    return line[name_end + 2];
}

// True while the process exists and has not exited (a zombie has exited).
bool is_running(int pid)
{
    auto const state = process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

// Processes of the group that have not exited, found by scanning /proc.
std::vector<int> running_group_members(int group)
{
    std::vector<int> members;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::string const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the listing and this open; it is then skipped, not treated as
        // an error.
        std::ifstream stat_file(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat_file, line))
            continue;
        auto const name_end = line.rfind(')');
        if (name_end == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        int process_group = 0;
        // For "9 (sleep) S 7 7 ..." this reads state S, parent 7 and group 7.
        if (std::sscanf(line.c_str() + name_end + 1, " %c %d %d", &state, &parent, &process_group) != 3)
            continue;
        if (process_group == group && state != 'Z' && state != 'X')
            members.push_back(std::stoi(name));
    }
    return members;
}

// SIGKILL is delivered asynchronously to processes that are not ours to reap; give them a moment.
template <typename Condition>
bool becomes_true(Condition condition)
{
    // About one second in all: 100 tries 10 ms apart, then a last check so that a change during
    // the final sleep still counts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. End of file or an
// error also ends the line, which may then be empty.
std::string read_line(int fd)
{
    std::string line;
    char byte;
    while (::read(fd, &byte, 1) == 1 && byte != '\n')
        line += byte;
    return line;
}

// A shell that starts a background sleep in its group, prints the sleep's pid and waits.
struct Tree {
    Child child;
    int grandchild_pid;
};

Tree spawn_tree(bool kill_on_drop = true)
{
    // `$!` is the pid of the background sleep, and `wait` keeps the shell alive beside it, so the
    // group has two running members.
    auto child = spawn({ .program = "/bin/sh",
        .arguments = { "-c", "sleep 30 & echo $!; wait" },
        .stdin_mode = Stdio::Null,
        .stdout_mode = Stdio::Pipe,
        .kill_on_drop = kill_on_drop });
    EXPECT_TRUE(child.has_value()) << child.error().message();
    OwnedFd output = child->take_stdout();
    // Blocks until the shell has printed, by which time the sleep exists.
    int const grandchild = std::stoi(read_line(output.get()));
    return Tree { std::move(*child), grandchild };
}

Child spawn_shell(std::string const& script)
{
    auto child = spawn({ .program = "/bin/sh", .arguments = { "-c", script }, .stdin_mode = Stdio::Null });
    EXPECT_TRUE(child.has_value()) << child.error().message();
    return std::move(*child);
}

TEST(ProcessChild, ExitStatusTellsExitCodeFromSignal)
{
    struct Case {
        std::string script;
        ExitStatus status;
        std::string text;
    };
    std::vector<Case> const cases {
        { "exit 0", ExitStatus::exited(0), "exit status: 0" },
        { "exit 3", ExitStatus::exited(3), "exit status: 3" },
        { "exit 255", ExitStatus::exited(255), "exit status: 255" },
        { "kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)" },
        { "kill -TERM $$", ExitStatus::signaled(SIGTERM), "signal: 15 (SIGTERM)" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.script);
        Child child = spawn_shell(test_case.script);
        auto status = child.wait();
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(*status, test_case.status);
        EXPECT_EQ(status->text(), test_case.text);
        EXPECT_EQ(status->success(), test_case.status == ExitStatus::exited(0));
        // A status holds either a code or a signal: one being present must mean the other is
        // absent.
        EXPECT_EQ(status->code().has_value(), !status->signal().has_value());
    }

    EXPECT_EQ(ExitStatus::signaled(SIGSEGV, true).text(), "signal: 11 (SIGSEGV) (core dumped)");
    // A real-time signal has no name in the text, only its number.
    EXPECT_EQ(ExitStatus::signaled(SIGRTMIN + 2).text(), "signal: " + std::to_string(SIGRTMIN + 2));
}

TEST(ProcessChild, WaitingLeavesTheChildUnreapedUntilKillAndReap)
{
    Child child = spawn_shell("exit 7");
    ASSERT_EQ(child.wait().value(), ExitStatus::exited(7));
    ASSERT_EQ(child.try_wait().value(), ExitStatus::exited(7));
    // Still a zombie: its pid, and so its group id, cannot go to another process yet.
    EXPECT_EQ(process_state(child.pid()), 'Z');
    EXPECT_TRUE(child.kill_group(SIGTERM).has_value());

    // The status is the child's own exit, not the kill's.
    EXPECT_EQ(child.kill_and_reap().value(), ExitStatus::exited(7));
    EXPECT_EQ(process_state(child.pid()), std::nullopt);
    // The kernel has forgotten the process by now, so these answers come from the status the Child
    // remembered.
    EXPECT_EQ(child.kill_and_reap().value(), ExitStatus::exited(7));
    EXPECT_EQ(child.wait().value(), ExitStatus::exited(7));
    EXPECT_TRUE(child.kill_group(SIGKILL).has_value()); // reaped: nothing is signalled
}

TEST(ProcessChild, WaitForTimesOutOnARunningChildAndSeesASignal)
{
    // exec turns the shell itself into the sleep, so the pid and the final status belong to one
    // process.
    Child child = spawn_shell("exec sleep 5");
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait_for(50ms).value(), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_EQ(child.try_wait().value(), std::nullopt);

    ASSERT_TRUE(child.kill_group(SIGTERM).has_value());
    EXPECT_EQ(child.wait_for(2s).value(), ExitStatus::signaled(SIGTERM));
}

TEST(ProcessChild, KillAndReapTakesDownTheWholeTree)
{
    Tree tree = spawn_tree();
    int const group = tree.child.pid();
    ASSERT_TRUE(is_running(tree.grandchild_pid));
    // Both are seen running first; without that, finding nobody later would prove nothing. A
    // group's id is its leader's pid.
    ASSERT_EQ(running_group_members(group).size(), 2u);

    EXPECT_EQ(tree.child.kill_and_reap().value(), ExitStatus::signaled(SIGKILL));

    EXPECT_EQ(process_state(group), std::nullopt); // reaped, no zombie
    // The leader was reaped inside the call, but the sleep is not our child and disappears in its
    // own time, so this polls.
    EXPECT_TRUE(becomes_true([&] { return running_group_members(group).empty(); }));
    EXPECT_FALSE(is_running(tree.grandchild_pid));
}

TEST(ProcessChild, KillGroupReachesDescendantsAfterTheLeaderExited)
{
    // The leader exits at once, leaving its background sleep behind in the group.
    auto child = spawn({ .program = "/bin/sh",
        .arguments = { "-c", "sleep 30 & echo $!" },
        .stdin_mode = Stdio::Null,
        .stdout_mode = Stdio::Pipe });
    ASSERT_TRUE(child.has_value()) << child.error().message();
    OwnedFd output = child->take_stdout();
    int const grandchild = std::stoi(read_line(output.get()));
    // wait leaves the leader as a zombie, which keeps its pid reserved, so the group id still
    // names this group in the kill below.
    ASSERT_EQ(child->wait().value(), ExitStatus::exited(0));
    ASSERT_TRUE(is_running(grandchild));

    ASSERT_TRUE(child->kill_group(SIGTERM).has_value());
    EXPECT_TRUE(becomes_true([&] { return !is_running(grandchild); }));
}

TEST(ProcessChild, DroppingKillsTheTreeAndLeavesNoZombie)
{
    int group = 0;
    int grandchild = 0;
    {
        Tree tree = spawn_tree();
        group = tree.child.pid();
        grandchild = tree.grandchild_pid;
        ASSERT_TRUE(is_running(group));
    }
    // Checked without polling: the destructor must have reaped the shell before the scope ended.
    EXPECT_EQ(process_state(group), std::nullopt);
    EXPECT_TRUE(becomes_true([&] { return running_group_members(group).empty(); }));
    EXPECT_FALSE(is_running(grandchild));
}

TEST(ProcessChild, AssigningOverAChildKillsAndReapsTheOldOne)
{
    Child child = spawn_shell("exec sleep 30");
    int const old_pid = child.pid();
    // The right side is spawned while the old child still exists, so the new child cannot have
    // been given old_pid and the check below is unambiguous.
    child = spawn_shell("exit 0");
    EXPECT_EQ(process_state(old_pid), std::nullopt);
    EXPECT_EQ(child.wait().value(), ExitStatus::exited(0));
}

TEST(ProcessChild, AMovedFromChildSignalsNothing)
{
    Child child = spawn_shell("exec sleep 30");
    Child moved = std::move(child);
    EXPECT_EQ(child.pid(), -1);
    // Signal 0 only checks: a missing guard would have "signalled" pid 1 here, harmlessly.
    EXPECT_EQ(child.kill_group(0), std::unexpected(std::string("no child process: the Child was moved from")));
    EXPECT_FALSE(child.try_wait().has_value());
    EXPECT_FALSE(child.wait_for(10ms).has_value());
    // The live process followed the move: it is still running and can be waited for through
    // `moved`.
    EXPECT_EQ(moved.try_wait().value(), std::nullopt);
}

TEST(ProcessChild, WithoutKillOnDropARunningChildLivesOnAndAFinishedOneIsReaped)
{
    int running_pid = 0;
    {
        auto child = spawn({ .program = "/bin/sleep", .arguments = { "30" }, .kill_on_drop = false });
        ASSERT_TRUE(child.has_value()) << child.error().message();
        running_pid = child->pid();
    }
    EXPECT_TRUE(is_running(running_pid));
    ::kill(running_pid, SIGKILL);
    // The dropped handle left the process as our child, so the test kills and collects it itself.
    EXPECT_EQ(::waitpid(running_pid, nullptr, 0), running_pid);

    int finished_pid = 0;
    {
        auto child = spawn({ .program = "/bin/true", .kill_on_drop = false });
        ASSERT_TRUE(child.has_value()) << child.error().message();
        finished_pid = child->pid();
        // After this wait the child is a zombie; dropping the handle must clear it although
        // killing on drop is off.
        ASSERT_TRUE(child->wait().has_value());
    }
    EXPECT_EQ(process_state(finished_pid), std::nullopt);
}

TEST(ProcessChild, ChildDiesWithTheThreadThatSpawnedIt)
{
    std::optional<Child> child;
    std::thread([&] {
        auto spawned = spawn({ .program = "/bin/sleep", .arguments = { "30" } });
        ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
        child.emplace(std::move(*spawned));
    }).join();
    // An ASSERT inside the thread only leaves the lambda, so success is checked again here.
    ASSERT_TRUE(child.has_value());
    // The spawning thread has ended; the kernel sends the parent-death signal. The child stays
    // ours to wait for: it was handed to a thread of the same process.
    EXPECT_EQ(child->wait_for(2s).value(), ExitStatus::signaled(SIGKILL));
}

}
}
