/*
 * Starts real programs and checks what the new process finds on arrival: its arguments,
 * environment, working folder, standard streams, open descriptors, signal state and process group.
 * The usual path is to fill in the options, spawn, read the output to its end and then wait for
 * the status, with small system tools as probes that print what they received. Faults in the
 * options and failed starts come back as error values whose exact text is compared. Two death
 * tests use a separate starter process that ends at once, to see whether its child dies with it or
 * lives on.
 */
#include "common/process/spawn.h"

#include "common/try.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace zarn::common::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the descriptor over and closes it on return. It blocks until no write end of the pipe is
// open any more, so callers must close their own write end first.
std::string read_all(OwnedFd fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t const count = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data came; this is not the end of the stream.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// Runs the options with standard output piped; returns the output and the exit status.
std::pair<std::string, ExitStatus> run_capturing(SpawnOptions options)
{
    options.stdout_mode = Stdio::Pipe;
    auto child = spawn(options);
    if (!child) {
        ADD_FAILURE() << child.error().message();
        // A real process exits with a code from 0 to 255, so -1 cannot pass for the status of a
        // program that ran.
        return { "", ExitStatus::exited(-1) };
    }
    // Reading comes before waiting: a child with more output than the pipe holds would otherwise
    // block on its write while we block on its exit.
    std::string output = read_all(child->take_stdout());
    auto status = child->wait();
    EXPECT_TRUE(status.has_value()) << status.error();
    return { output, status.value_or(ExitStatus::exited(-1)) };
}

using zarn::test::TempFolder;

fs::path write_file(
    TempFolder const& folder, std::string const& name, std::string const& content, fs::perms permissions)
{
    fs::path const file = folder / name;
    zarn::test::write_file(file, content);
    // Done after writing, so that the requested mode cannot get in the way of the write; it
    // replaces the whole mode the file was created with.
    fs::permissions(file, permissions);
    return file;
}

TEST(ProcessSpawn, ArgumentsReachTheProgramLiterallyWithoutAShell)
{
    // Strings that a shell would expand, split, drop or run if it saw them unquoted.
    std::vector<std::string> const arguments {
        "$HOME",
        "a b",
        "`id`",
        "$(id)",
        "; echo injected",
        "*",
        "'\"",
        "",
        "line\nbreak",
        "|&<>",
        "\\n",
    };
    // printf repeats its format for each remaining argument, so every one gets brackets of its
    // own: the empty string shows as "[]", and %s leaves a backslash followed by n as two
    // characters.
    SpawnOptions options { .program = "/usr/bin/printf" };
    options.arguments.push_back("[%s]\n");
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());

    auto [output, status] = run_capturing(options);

    std::string expected;
    for (auto const& argument : arguments)
        expected += "[" + argument + "]\n";
    EXPECT_EQ(output, expected);
    EXPECT_TRUE(status.success());
}

TEST(ProcessSpawn, EnvironmentInheritsRemovesAndAdds)
{
    ::setenv("ZARN_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("ZARN_PROCESS_TEST_DROP", "dropped", 1);
    ::setenv("ZARN_PROCESS_TEST_REPLACED", "old", 1);
    SpawnOptions options { .program = "/usr/bin/env" };
    options.environment_removals = { "ZARN_PROCESS_TEST_DROP" };
    options.environment_additions
        = { { "ZARN_PROCESS_TEST_ADDED", "a value with = and spaces" }, { "ZARN_PROCESS_TEST_REPLACED", "new" } };

    auto [output, status] = run_capturing(options);
    ::unsetenv("ZARN_PROCESS_TEST_KEEP");
    ::unsetenv("ZARN_PROCESS_TEST_DROP");
    ::unsetenv("ZARN_PROCESS_TEST_REPLACED");

    // A multimap, so that a variable handed over twice would show as two entries instead of being
    // merged.
    std::multimap<std::string, std::string> variables;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // The first '=' ends the name, so the added value keeps the '=' it contains.
        auto const equals = line.find('=');
        if (line.starts_with("ZARN_PROCESS_TEST_"))
            variables.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    std::multimap<std::string, std::string> const expected {
        { "ZARN_PROCESS_TEST_ADDED", "a value with = and spaces" },
        { "ZARN_PROCESS_TEST_KEEP", "kept" },
        { "ZARN_PROCESS_TEST_REPLACED", "new" },
    };
    EXPECT_EQ(variables, expected);
    EXPECT_TRUE(status.success());
}

// Removal by prefix compares exactly: a name in other letter case, or one that only contains
// the prefix further in, stays.
TEST(ProcessSpawn, EnvironmentRemovalByPrefixIsExactAndCaseSensitive)
{
    ::setenv("ZARN_PREFIX_TEST_A", "a", 1);
    ::setenv("ZARN_PREFIX_TEST_B", "b", 1);
    ::setenv("zarn_prefix_test_lower", "lower", 1);
    ::setenv("X_ZARN_PREFIX_TEST_", "inner", 1);
    SpawnOptions options { .program = "/usr/bin/env" };
    options.environment_removal_prefixes = { "ZARN_PREFIX_TEST_" };
    options.environment_additions = { { "ZARN_PREFIX_TEST_ADDED", "added" } };

    auto [output, status] = run_capturing(options);
    for (auto name : { "ZARN_PREFIX_TEST_A", "ZARN_PREFIX_TEST_B", "zarn_prefix_test_lower", "X_ZARN_PREFIX_TEST_" })
        ::unsetenv(name);

    std::set<std::string> seen;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Looks for the text anywhere in the line and in both cases, so that wrongly removed and
        // wrongly kept names both show.
        if (line.find("PREFIX_TEST") != std::string::npos || line.find("prefix_test") != std::string::npos)
            seen.insert(line);
    }
    std::set<std::string> const expected { "ZARN_PREFIX_TEST_ADDED=added", "zarn_prefix_test_lower=lower",
        "X_ZARN_PREFIX_TEST_=inner" };
    EXPECT_EQ(seen, expected) << "additions are applied after the removals";
    EXPECT_TRUE(status.success());
}

// A descriptor of ours becomes one of the child's standard streams; we keep our copy, and a
// second child started meanwhile does not inherit it (it is close-on-exec).
TEST(ProcessSpawn, DescriptorModePutsOurDescriptorOnAChildStream)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    OwnedFd read_end(ends[0]);
    OwnedFd write_end(ends[1]);

    SpawnOptions options { .program = "/bin/sh", .arguments = { "-c", "echo on-stderr >&2" } };
    options.stderr_mode = Stdio::Descriptor;
    // The options take the bare number; ownership stays with write_end.
    options.stderr_descriptor = write_end.get();
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    // Waiting before reading works here because one short line fits in the pipe's buffer.
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success());
    EXPECT_EQ(::fcntl(write_end.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "our copy stays close-on-exec";
    // Our own write end would keep the pipe open, and the read below would never finish.
    write_end.reset();
    EXPECT_EQ(read_all(std::move(read_end)), "on-stderr\n") << "the pipe ends once the child's copy is gone";

    // Choosing Descriptor without giving a number is refused; stream 1 is standard output.
    SpawnOptions missing { .program = "/bin/true" };
    missing.stdout_mode = Stdio::Descriptor;
    auto refused = spawn(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "spawn /bin/true: standard stream 1 has no descriptor");
}

TEST(ProcessSpawn, ClearedEnvironmentHoldsOnlyTheAdditionsAndTheLastPairWins)
{
    // "env" is a bare name and the cleared environment has no PATH: the default search path
    // must still find it.
    SpawnOptions options { .program = "env", .environment_base = EnvironmentBase::Clear };
    options.environment_additions = { { "A", "1" }, { "B", "2" }, { "A", "3" } };

    auto [output, status] = run_capturing(options);

    // The later A both wins and takes the later place, behind B, as the exact order of the lines
    // shows.
    EXPECT_EQ(output, "B=2\nA=3\n");
    EXPECT_TRUE(status.success());
}

TEST(ProcessSpawn, BareNameIsLookedUpInTheChildsPath)
{
    TempFolder folder;
    write_file(folder, "zarn-probe-tool", "#!/bin/sh\necho found \"$@\"\n", fs::perms::owner_all);
    SpawnOptions options { .program = "zarn-probe-tool", .arguments = { "it" } };
    // Set only for the child: the test's own PATH does not name this fresh folder, so finding the
    // tool proves which PATH was searched. The first entry does not exist and is passed over.
    options.environment_additions = { { "PATH", "/nonexistent:" + folder.path().string() } };

    auto [output, status] = run_capturing(options);

    EXPECT_EQ(output, "found it\n");
    EXPECT_TRUE(status.success());
}

TEST(ProcessSpawn, RunsInTheGivenWorkingFolder)
{
    TempFolder folder;
    auto [output, status] = run_capturing({ .program = "/bin/pwd", .working_folder = folder.path() });
    // pwd prints the path with links resolved, so the expected one is resolved too.
    EXPECT_EQ(output, fs::canonical(folder.path()).string() + "\n");
    EXPECT_TRUE(status.success());
}

TEST(ProcessSpawn, StandardStreamsArePipedNulledOrInherited)
{
    // stdin piped through cat to stdout.
    {
        auto child = spawn({ .program = "/bin/cat", .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe });
        ASSERT_TRUE(child.has_value()) << child.error().message();
        OwnedFd input = child->take_stdin();
        std::string const text = "hello\nworld\n";
        ASSERT_EQ(::write(input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // This is the end of input for cat; while our end stayed open it would not exit and the
        // read below would hang.
        input.reset();
        EXPECT_EQ(read_all(child->take_stdout()), text);
        EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));
    }
    // stdout and stderr kept apart.
    {
        auto child = spawn({ .program = "/bin/sh",
            .arguments = { "-c", "echo out; echo err >&2" },
            .stdout_mode = Stdio::Pipe,
            .stderr_mode = Stdio::Pipe });
        ASSERT_TRUE(child.has_value()) << child.error().message();
        // Reading one stream after the other is enough for a few bytes; a child that filled the
        // second pipe meanwhile would block.
        EXPECT_EQ(read_all(child->take_stdout()), "out\n");
        EXPECT_EQ(read_all(child->take_stderr()), "err\n");
    }
    // Null is /dev/null; Inherit is our own stream.
    {
        // readlink adds no terminating zero, so the buffer starts zeroed and one byte is held
        // back.
        char own_stderr[4096] {};
        ASSERT_GT(::readlink("/proc/self/fd/2", own_stderr, sizeof own_stderr - 1), 0);
        // `$$` is the shell, so the links printed are those of the spawned process, not of the
        // readlink it runs. Standard error must have the same link target as our own.
        auto [output, status] = run_capturing({ .program = "/bin/sh",
            .arguments = { "-c", "readlink /proc/$$/fd/0 /proc/$$/fd/2" },
            .stdin_mode = Stdio::Null,
            .stderr_mode = Stdio::Inherit });
        EXPECT_EQ(output, "/dev/null\n" + std::string(own_stderr) + "\n");
        EXPECT_TRUE(status.success());
    }
    // Streams that are not piped have no end in the Child.
    {
        auto child = spawn({ .program = "/bin/true", .stdin_mode = Stdio::Null, .stdout_mode = Stdio::Null });
        ASSERT_TRUE(child.has_value()) << child.error().message();
        // Taking an end that does not exist gives an invalid descriptor, not an error.
        EXPECT_FALSE(child->take_stdin().is_valid());
        EXPECT_FALSE(child->take_stdout().is_valid());
        EXPECT_FALSE(child->take_stderr().is_valid());
    }
}

TEST(ProcessSpawn, FailuresComeBackAsValuesWithTheSystemMessage)
{
    TempFolder folder;
    // Without any execute bit the system refuses to run the file even for root, so the case does
    // not depend on who runs the test.
    fs::path const not_executable
        = write_file(folder, "not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        SpawnOptions options;
        std::string message;
    };
    // Messages count arguments from 1, so argument 2 is the one with the NUL. Its length of 8 is
    // given explicitly because the string would otherwise end at the NUL.
    std::vector<Case> const cases {
        { { .program = "/nonexistent/zarn-program" },
            "spawn /nonexistent/zarn-program: No such file or directory (os error 2)" },
        { { .program = "zarn-no-such-program-anywhere" },
            "spawn zarn-no-such-program-anywhere: No such file or directory (os error 2)" },
        { { .program = not_executable.string() },
            "spawn " + not_executable.string() + ": Permission denied (os error 13)" },
        { { .program = "/bin/true", .working_folder = "/nonexistent/zarn-folder" },
            "spawn /bin/true: working folder '/nonexistent/zarn-folder': No such file or directory (os error 2)" },
        { { .program = "/bin/echo", .arguments = { "fine", std::string("nul\0byte", 8) } },
            "spawn /bin/echo: argument 2 contains a NUL byte" },
        { { .program = "/bin/echo", .environment_additions = { { "A=B", "x" } } },
            "spawn /bin/echo: environment variable name 'A=B' is not valid" },
        { { .program = "/bin/echo", .environment_additions = { { "", "x" } } },
            "spawn /bin/echo: environment variable name '' is not valid" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.message);
        auto child = spawn(test_case.options);
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().message(), test_case.message);
    }

    // The cause alone stays available for callers that word the message themselves.
    auto missing = spawn({ .program = "/nonexistent/zarn-program" });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error_number, ENOENT);
    EXPECT_EQ(missing.error().reason(), "No such file or directory (os error 2)");
}

TEST(ProcessSpawn, SpawnErrorPassesThroughTryAsText)
{
    // The lambda returns text as its error, so TRY must both leave early and turn the spawn error
    // into its message.
    auto const start = []() -> std::expected<int, std::string> {
        Child child = TRY(spawn({ .program = "/nonexistent/zarn-program" }));
        return child.pid();
    };
    EXPECT_EQ(start(),
        std::unexpected(std::string("spawn /nonexistent/zarn-program: No such file or directory (os error 2)")));
}

// A process whose folder cannot be opened, for example because it is gone, gives an empty set.
std::set<std::string> open_descriptors(int pid)
{
    std::set<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(ProcessSpawn, ChildGetsNoDescriptorButItsStandardStreams)
{
    // A descriptor opened without O_CLOEXEC, as a careless library might.
    int const leaky = ::open("/dev/null", O_RDONLY);
    // Below 3 it would sit on a standard stream, which the child is meant to have, and the test
    // would show nothing.
    ASSERT_GE(leaky, 3);
    // All three streams are piped so that the extra pipe ends this needs are checked for leaks as
    // well.
    auto child = spawn({ .program = "/bin/sleep",
        .arguments = { "5" },
        .stdin_mode = Stdio::Pipe,
        .stdout_mode = Stdio::Pipe,
        .stderr_mode = Stdio::Pipe });
    ::close(leaky);
    ASSERT_TRUE(child.has_value()) << child.error().message();

    // sleep may still be opening and closing files of its own just after exec; a leaked
    // descriptor would stay, so wait for the set to settle.
    std::set<std::string> const expected { "0", "1", "2" };
    std::set<std::string> seen;
    for (int attempt = 0; attempt < 100 && seen != expected; ++attempt) {
        seen = open_descriptors(child->pid());
        if (seen != expected)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, expected);
}

TEST(ProcessSpawn, ChildStartsWithDefaultSignalActionsAndNothingBlocked)
{
    struct Case {
        char const* name;
        int signal_number;
        bool blocked; // blocked in the spawning thread rather than ignored
    };
    Case const cases[] {
        { "PIPE", SIGPIPE, false },
        { "TERM", SIGTERM, true },
        { "USR1", SIGUSR1, false },
        { "HUP", SIGHUP, true },
    };
    ignore_sigpipe_process_wide();
    struct sigaction current { };
    // A null new action only reads the current one.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        struct sigaction ignore { };
        struct sigaction previous_action { };
        ignore.sa_handler = SIG_IGN;
        sigset_t only_this;
        sigset_t previous_mask;
        sigemptyset(&only_this);
        sigaddset(&only_this, test_case.signal_number);
        // Both a blocked mask and an ignored action survive exec, unlike a handler, so the spawn
        // has to undo them for the child.
        if (test_case.blocked)
            ::pthread_sigmask(SIG_BLOCK, &only_this, &previous_mask);
        else
            ::sigaction(test_case.signal_number, &ignore, &previous_action);

        // An ignored or blocked signal would let the shell live on and print "survived".
        auto [output, status] = run_capturing({ .program = "/bin/sh",
            .arguments = { "-c", std::string("kill -") + test_case.name + " $$; echo survived" } });

        // Puts back what this round changed, except for SIGPIPE, which was already ignored for the
        // whole process above.
        if (test_case.blocked)
            ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
        else if (test_case.signal_number != SIGPIPE)
            ::sigaction(test_case.signal_number, &previous_action, nullptr);

        EXPECT_EQ(output, "");
        EXPECT_EQ(status, ExitStatus::signaled(test_case.signal_number));
    }
}

// A child leads a process group of its own, and is killed when the process that started it dies:
// a crash or a kill -9 of the program must not leave its servers running.
TEST(ProcessSpawnDeathTest, AChildLeadsItsOwnGroupAndEndsWithTheProcessThatStartedIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Named after this test process: the starter below is a fresh copy of it, which runs the test
    // from its beginning.
    auto pid_file_of = [](pid_t test_process) {
        // The test process and the starter must arrive at one name: the first passes its own pid,
        // the starter its parent's.
        return fs::temp_directory_path() / ("zarn-spawn-starter-" + std::to_string(test_process));
    };
    fs::path const pid_file = pid_file_of(::getpid());
    // The starter starts the child and ends at once, without letting the child's handle end it.
    EXPECT_EXIT(
        {
            auto child = spawn({ .program = "/bin/sleep", .arguments = { "60" } });
            if (!child)
                ::_exit(2);
            {
                std::ofstream out(pid_file_of(::getppid()));
                out << child->pid() << ' ' << ::getpgid(child->pid()) << '\n';
            }
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The starter closes the file in an inner block before _exit, which flushes no streams, so
    // both numbers are complete here.
    std::ifstream in(pid_file);
    int pid = 0;
    int group = 0;
    ASSERT_TRUE(in >> pid >> group) << "the starter wrote no pid";
    std::error_code ignored;
    fs::remove(pid_file, ignored);
    // A group leader's pid is its group id.
    EXPECT_EQ(group, pid);
    // In "7 (sleep) S" the last ')' is at index 8 and the state at 10, so at least close + 3 = 11
    // characters are needed to read it.
    auto ended = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto const close = text.rfind(')');
        // Gone, or a zombie that its new parent has yet to reap.
        return !stat.is_open() || close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z'
            || text[close + 2] == 'X';
    };
    // Far shorter than the child's 60 s sleep, so its natural end cannot be taken for the kill.
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended()) << "the child " << pid << " outlived the process that started it";
    // On failure the child is still there and is killed by hand, so that it does not linger.
    if (!ended())
        ::kill(pid, SIGKILL);
}

// A detached child is the opposite: a session of its own, its streams on /dev/null, and it lives
// on when the process that started it dies.
TEST(ProcessSpawnDeathTest, ADetachedChildLeadsItsOwnSessionAndOutlivesItsStarter)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto pid_file_of = [](pid_t test_process) {
        return fs::temp_directory_path() / ("zarn-spawn-detached-" + std::to_string(test_process));
    };
    fs::path const pid_file = pid_file_of(::getpid());
    EXPECT_EXIT(
        {
            auto child = spawn_detached("/bin/sleep", { "60" });
            if (!child)
                ::_exit(2);
            {
                std::ofstream out(pid_file_of(::getppid()));
                out << child->pid() << ' ' << ::getsid(child->pid()) << '\n';
            }
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(pid_file);
    int pid = 0;
    int session = 0;
    ASSERT_TRUE(in >> pid >> session) << "the starter wrote no pid";
    std::error_code ignored;
    fs::remove(pid_file, ignored);
    // A session leader's pid is its session id.
    EXPECT_EQ(session, pid);
    // Long enough for a death signal to have arrived, had one been set.
    std::this_thread::sleep_for(300ms);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto const close = text.rfind(')');
    // The file of a vanished process cannot be read, which leaves the text empty and no ')' to
    // find.
    ASSERT_NE(close, std::string::npos) << "the detached child " << pid << " is gone";
    // Sleeping, and so alive: a zombie would still have a stat file but show Z.
    EXPECT_EQ(text[close + 2], 'S') << text;
    for (int stream = 0; stream < 3; ++stream) {
        std::error_code error;
        // A link that cannot be read gives an empty path, which fails the comparison instead of
        // throwing.
        auto const target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(stream), error);
        EXPECT_EQ(target, fs::path("/dev/null")) << "stream " << stream;
    }
    ::kill(pid, SIGKILL);
}

TEST(ProcessSpawn, FindProgramTakesTheFirstExecutableFileOnThePath)
{
    TempFolder folder;
    fs::create_directories(folder.path() / "a");
    fs::create_directories(folder.path() / "b" / "tool"); // a folder of that name
    fs::create_directories(folder.path() / "c");
    fs::create_directories(folder.path() / "d");
    write_file(folder, "a/tool", "", fs::perms::owner_read | fs::perms::owner_write);
    write_file(folder, "c/tool", "", fs::perms::owner_all);
    write_file(folder, "d/tool", "", fs::perms::owner_all);
    std::string const search_path = (folder.path() / "a").string() + ":" + (folder.path() / "b").string() + ":"
        + (folder.path() / "c").string() + ":" + (folder.path() / "d").string();

    // a/tool has no execute bit and b/tool is a folder, so both are passed over; c/tool is the
    // first match, and d/tool, equally executable, comes too late.
    EXPECT_EQ(find_program("tool", search_path), folder.path() / "c" / "tool");
    EXPECT_EQ(find_program("other", search_path), std::nullopt);
    EXPECT_EQ(find_program("", search_path), std::nullopt);
    EXPECT_EQ(find_program("./tool", search_path), fs::path("./tool")); // a path is not looked up
    // A missing folder and an empty entry do not stop the search.
    EXPECT_EQ(find_program("sh", "/nonexistent::/bin"), fs::path("/bin/sh"));
}

}
}
