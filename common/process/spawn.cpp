#include "common/process/spawn.h"

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/text/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zarn::common::process {

namespace {

// execvp()'s search path for an environment without PATH.
constexpr std::string_view default_search_path = "/bin:/usr/bin";

enum class ChildStep : int {
    ProcessGroup = 1,
    Session,
    ParentDeathSignal,
    StandardStreams,
    WorkingFolder,
    Exec,
};

// What the child writes to the error pipe when a step before or at exec fails. Eight bytes, well
// below PIPE_BUF, so the one write() is atomic.
struct ChildFailure {
    int step = 0;
    int error_number = 0;
};

// Everything the child needs, prepared before the clone: between the clone and exec the child may
// use only async-signal-safe calls (another thread may hold a lock, malloc's or the environment's,
// in the memory the child shares), and it must write nothing of ours but its own stack and the
// starting thread's errno (which nothing reads after a successful start).
struct ChildPlan {
    char const* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char const* working_folder = nullptr;             // nullptr: keep ours
    std::array<int, 3> stream_sources { -1, -1, -1 }; // -1: inherit
    int error_pipe = -1;
    pid_t parent_pid = 0;
    bool is_detached = false;
};

// The functions that run in the child between the clone and exec are not instrumented by
// AddressSanitizer: that code runs in our memory on a stack the sanitizer does not know, and its
// runtime would act there on the state of the thread that started the child (the fake frames of
// that thread's stack, the unpoisoning of "its" stack before a call that does not return).
[[gnu::no_sanitize("address"), noreturn]] void report_and_exit(int error_pipe, ChildStep step, int error_number)
{
    ChildFailure const failure { static_cast<int>(step), error_number };
    while (::write(error_pipe, &failure, sizeof failure) < 0 && errno == EINTR) { }
    ::_exit(127);
}

[[gnu::no_sanitize("address"), noreturn]] void run_child(ChildPlan const& plan)
{
    // Every signal is blocked here (the parent blocked them around the clone), so no handler of
    // ours can run in the child while the dispositions go back to default.
    struct sigaction default_action { };
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        ::sigaction(signal_number, &default_action, nullptr); // SIGKILL, SIGSTOP: EINVAL, harmless

    if (plan.is_detached) {
        // A session of its own and no death signal: the child is meant to outlive us.
        if (::setsid() < 0)
            report_and_exit(plan.error_pipe, ChildStep::Session, errno);
    } else {
        if (::setpgid(0, 0) != 0)
            report_and_exit(plan.error_pipe, ChildStep::ProcessGroup, errno);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            report_and_exit(plan.error_pipe, ChildStep::ParentDeathSignal, errno);
        // The parent may have died before prctl() took effect; the signal would then never come.
        if (::getppid() != plan.parent_pid)
            ::_exit(127);
    }

    // A source descriptor numbered 0-2 (possible when our own standard streams are closed)
    // could be overwritten by an earlier dup2(); move such ones out of the way first.
    std::array<int, 3> sources = plan.stream_sources;
    for (int& source : sources) {
        if (source >= 0 && source < 3) {
            source = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
            if (source < 0)
                report_and_exit(plan.error_pipe, ChildStep::StandardStreams, errno);
        }
    }
    for (int target = 0; target < 3; ++target) {
        // dup2() onto a different number clears close-on-exec on the target, as wanted.
        if (sources[target] >= 0 && ::dup2(sources[target], target) < 0)
            report_and_exit(plan.error_pipe, ChildStep::StandardStreams, errno);
    }

    if (plan.working_folder && ::chdir(plan.working_folder) != 0)
        report_and_exit(plan.error_pipe, ChildStep::WorkingFolder, errno);

    // Descriptors a library opened without O_CLOEXEC must not reach the child. Marking them
    // (rather than closing) keeps the error pipe usable until exec. A kernel without
    // close_range() (before 5.11) leaves them as they are.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);

    ::execve(plan.path, plan.argv, plan.envp);
    report_and_exit(plan.error_pipe, ChildStep::Exec, errno);
}

// Ample for run_child(), which keeps a few small values and calls thin system call wrappers.
constexpr std::size_t child_stack_bytes = 64 * 1024;

[[gnu::no_sanitize("address")]] int run_cloned_child(void* plan)
{
    run_child(*static_cast<ChildPlan const*>(plan));
}

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

std::string_view variable_name(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

std::string step_text(ChildStep step, SpawnOptions const& options)
{
    switch (step) {
    case ChildStep::ProcessGroup:
        return "setpgid";
    case ChildStep::Session:
        return "setsid";
    case ChildStep::ParentDeathSignal:
        return "prctl";
    case ChildStep::StandardStreams:
        return "standard streams";
    case ChildStep::WorkingFolder:
        return fmt::format("working folder '{}'", files::path_text(options.working_folder.value_or("")));
    case ChildStep::Exec:
        break;
    }
    return {};
}

// The child's environment as "NAME=value" entries.
std::vector<std::string> child_environment(SpawnOptions const& options)
{
    std::vector<std::string> entries;
    auto const is_replaced = [&](std::string_view name) {
        return std::ranges::find(options.environment_removals, name) != options.environment_removals.end()
            || std::ranges::any_of(options.environment_removal_prefixes,
                [&](std::string const& prefix) { return name.starts_with(prefix); })
            || std::ranges::any_of(options.environment_additions, [&](auto const& pair) { return pair.first == name; });
    };
    if (options.environment_base == EnvironmentBase::Inherit && environ) {
        for (char** entry = environ; *entry; ++entry) {
            if (!is_replaced(variable_name(*entry)))
                entries.emplace_back(*entry);
        }
    }
    for (auto const& [name, value] : options.environment_additions) {
        // A later pair for the same name replaces an earlier one.
        std::erase_if(entries, [&](std::string const& entry) { return variable_name(entry) == name; });
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::optional<std::string> refused_option(SpawnOptions const& options)
{
    if (has_nul(options.program))
        return "program name contains a NUL byte";
    for (std::size_t index = 0; index < options.arguments.size(); ++index) {
        if (has_nul(options.arguments[index]))
            return fmt::format("argument {} contains a NUL byte", index + 1);
    }
    for (auto const& [name, value] : options.environment_additions) {
        if (name.empty() || has_nul(name) || name.find('=') != std::string::npos)
            return fmt::format("environment variable name '{}' is not valid", text::utf8_lossy(name));
        if (has_nul(value))
            return fmt::format("value of environment variable '{}' contains a NUL byte", text::utf8_lossy(name));
    }
    if (options.working_folder && has_nul(options.working_folder->native()))
        return "working folder contains a NUL byte";
    std::array<std::pair<Stdio, int>, 3> const streams { std::pair { options.stdin_mode, options.stdin_descriptor },
        std::pair { options.stdout_mode, options.stdout_descriptor },
        std::pair { options.stderr_mode, options.stderr_descriptor } };
    for (std::size_t stream = 0; stream < streams.size(); ++stream) {
        if (streams[stream].first == Stdio::Descriptor && streams[stream].second < 0)
            return fmt::format("standard stream {} has no descriptor", stream);
    }
    return std::nullopt;
}

std::vector<char*> pointer_vector(std::vector<std::string> const& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto const& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str())); // execve() does not write to them
    pointers.push_back(nullptr);
    return pointers;
}

void reap_failed_child(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

}

std::string SpawnError::reason() const
{
    if (error_number != 0)
        return system_error_text(error_number);
    return detail;
}

std::string SpawnError::message() const
{
    if (step.empty())
        return fmt::format("spawn {}: {}", text::utf8_lossy(program), reason());
    return fmt::format("spawn {}: {}: {}", text::utf8_lossy(program), step, reason());
}

std::expected<Child, SpawnError> spawn(SpawnOptions const& options)
{
    auto const failure = [&](std::string step, int error_number) {
        return std::unexpected(SpawnError { options.program, std::move(step), error_number, {} });
    };

    if (auto refusal = refused_option(options))
        return std::unexpected(SpawnError { options.program, {}, 0, std::move(*refusal) });

    std::vector<std::string> const environment = child_environment(options);

    std::filesystem::path program_path;
    if (options.program.find('/') != std::string::npos) {
        program_path = options.program;
    } else {
        std::string_view search_path = default_search_path;
        for (auto const& entry : environment) {
            if (variable_name(entry) == "PATH")
                search_path = std::string_view(entry).substr(5);
        }
        auto found = find_program(options.program, search_path);
        if (!found)
            return failure({}, ENOENT);
        program_path = std::move(*found);
    }

    std::vector<std::string> arguments;
    arguments.reserve(options.arguments.size() + 1);
    arguments.push_back(options.program);
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> const argv = pointer_vector(arguments);
    std::vector<char*> const envp = pointer_vector(environment);

    OwnedFd null_device;
    std::array<Stdio, 3> const modes { options.stdin_mode, options.stdout_mode, options.stderr_mode };
    if (std::ranges::find(modes, Stdio::Null) != modes.end()) {
        null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_device.is_valid())
            return failure("open /dev/null", errno);
    }

    // child_ends[i] goes to the child as stream i; parent_ends[i] stays with the Child.
    std::array<OwnedFd, 3> child_ends;
    std::array<OwnedFd, 3> parent_ends;
    ChildPlan plan;
    for (int stream = 0; stream < 3; ++stream) {
        if (modes[stream] == Stdio::Null) {
            plan.stream_sources[stream] = null_device.get();
        } else if (modes[stream] == Stdio::Descriptor) {
            plan.stream_sources[stream] = stream == 0 ? options.stdin_descriptor
                : stream == 1                         ? options.stdout_descriptor
                                                      : options.stderr_descriptor;
        } else if (modes[stream] == Stdio::Pipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                return failure("pipe", errno);
            // Standard input: the child reads ends[0]. Output streams: the child writes ends[1].
            bool const child_reads = stream == 0;
            child_ends[stream].reset(child_reads ? ends[0] : ends[1]);
            parent_ends[stream].reset(child_reads ? ends[1] : ends[0]);
            plan.stream_sources[stream] = child_ends[stream].get();
        }
    }

    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0)
        return failure("pipe", errno);
    OwnedFd error_reader(error_pipe[0]);
    OwnedFd error_writer(error_pipe[1]);

    std::string const program_path_text = program_path.native();
    std::string const working_folder_text = options.working_folder ? options.working_folder->native() : std::string();
    plan.path = program_path_text.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_folder
        = options.working_folder && !working_folder_text.empty() ? working_folder_text.c_str() : nullptr;
    plan.error_pipe = error_writer.get();
    plan.parent_pid = ::getpid();
    plan.is_detached = options.lifetime == Lifetime::Detached;

    // Block every signal across the clone, so that none of our handlers runs in the child before it
    // has reset the dispositions.
    sigset_t all_signals;
    sigset_t previous_mask;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
    // The child runs in our memory on a stack of its own (CLONE_VM) while this thread waits for
    // its exec (CLONE_VFORK), as posix_spawn does: fork() copied the page tables of the whole
    // process, milliseconds for a program of our size, and made each page we wrote afterwards
    // fault once more. run_child() only reads the plan and makes system calls.
    std::vector<std::byte> child_stack(child_stack_bytes);
    pid_t const pid
        = ::clone(run_cloned_child, child_stack.data() + child_stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int const clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    if (pid < 0)
        return failure("fork", clone_error);

    for (auto& end : child_ends)
        end.reset();
    null_device.reset();
    error_writer.reset();

    // End of file on the error pipe means exec succeeded (close-on-exec closed the child's end).
    ChildFailure child_failure;
    ssize_t read_bytes;
    do {
        read_bytes = ::read(error_reader.get(), &child_failure, sizeof child_failure);
    } while (read_bytes < 0 && errno == EINTR);
    if (read_bytes != 0) {
        reap_failed_child(pid);
        if (read_bytes != static_cast<ssize_t>(sizeof child_failure))
            return failure("read exec status", read_bytes < 0 ? errno : EIO);
        auto const step = static_cast<ChildStep>(child_failure.step);
        return failure(step_text(step, options), child_failure.error_number);
    }

    OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.is_valid()) {
        int const pidfd_error = errno;
        ::kill(pid, SIGKILL);
        reap_failed_child(pid);
        return failure("pidfd_open", pidfd_error);
    }

    return Child(pid, std::move(pidfd), std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]),
        options.kill_on_drop);
}

std::expected<Child, SpawnError> spawn_detached(std::string program, std::vector<std::string> arguments)
{
    return spawn(SpawnOptions {
        .program = std::move(program),
        .arguments = std::move(arguments),
        .stdin_mode = Stdio::Null,
        .stdout_mode = Stdio::Null,
        .stderr_mode = Stdio::Null,
        .kill_on_drop = false,
        .lifetime = Lifetime::Detached,
    });
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_env)
{
    if (name.empty() || has_nul(name))
        return std::nullopt;
    if (name.find('/') != std::string_view::npos)
        return std::filesystem::path(name);

    for (;;) {
        std::size_t const colon = path_env.find(':');
        std::string_view const entry = path_env.substr(0, colon);
        // Relative entries are taken from our working folder, the one this check runs in, so
        // that the child runs the file checked here even when it changes folder before exec.
        std::error_code error;
        std::filesystem::path folder = entry.empty() ? std::filesystem::path(".") : std::filesystem::path(entry);
        if (folder.is_relative())
            folder = std::filesystem::absolute(folder, error);
        if (!error) {
            std::filesystem::path candidate = folder / name;
            struct stat status;
            if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)
                && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        path_env.remove_prefix(colon + 1);
    }
}

void ignore_sigpipe_process_wide()
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}
