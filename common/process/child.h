// Child: a running (or finished, not yet reaped) child process started by spawn() (spawn.h).
//
// The child leads its own process group, so one signal reaches it and every process it started
// that stayed in the group. A Child owns the process: it keeps the process unreaped (a zombie once
// it has exited) until kill_and_reap() or destruction, which pins the process id and with it the
// group id, so signalling the group can never hit an unrelated process that got the number later.
// Waiting therefore observes the exit without reaping. Nothing else in the program may reap our
// children (no waitpid(-1), SIGCHLD never set to SIG_IGN).
//
// Destruction: with kill_on_drop (the default), destroying a Child that has not been reaped sends
// SIGKILL to its whole process group, also when the leader has already exited and only
// descendants remain, and then reaps the leader, blocking until it is gone (SIGKILL cannot be
// caught; only a process stuck in an uninterruptible kernel wait delays this). Without
// kill_on_drop a finished child is reaped and a running one is left alone; it then stays a
// zombie after it exits until our process ends.
//
// Processes that move themselves into another group or session (setsid, setpgid) are out of
// reach of kill_group(); the group is the containment unit, not a guarantee.
//
// Threads: try_wait, wait, wait_for, kill_group and the accessors may be called from several
// threads at once. take_stdin/stdout/stderr, kill_and_reap, moving and destruction need exclusive
// access, with no other call running. The async waits in child_async.h count as wait calls.
#pragma once

#include "common/process/exit_status.h"
#include "common/process/owned_fd.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace zarn::common::process {

struct SpawnOptions;
struct SpawnError;
class Child;

std::expected<Child, SpawnError> spawn(SpawnOptions const& options);

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();

    // The process id, which is also the id of its process group. -1 for a moved-from Child, on
    // which every operation below fails.
    int pid() const { return pid_; }
    // The pidfd of the process: readable once it has exited. Owned by the Child.
    int pidfd() const { return pidfd_.get(); }
    bool kill_on_drop() const { return kill_on_drop_; }

    // The parent's end of a piped standard stream; an invalid OwnedFd when the stream was not
    // piped or was taken before. Closing the stdin end gives the child end of file. The ends are
    // blocking; child_async.h turns them into Asio descriptors.
    OwnedFd take_stdin() { return std::move(stdin_); }
    OwnedFd take_stdout() { return std::move(stdout_); }
    OwnedFd take_stderr() { return std::move(stderr_); }

    // The exit status if the child has exited, nullopt while it runs. Never blocks.
    std::expected<std::optional<ExitStatus>, std::string> try_wait() const;
    // Blocks until the child exits.
    std::expected<ExitStatus, std::string> wait() const;
    // Blocks until the child exits or the timeout passes (then nullopt).
    std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds timeout) const;

    // Sends signal_number to every process of the child's group. A group with no process left
    // is no error. After kill_and_reap() this does nothing: the group was killed then.
    std::expected<void, std::string> kill_group(int signal_number) const;

    // SIGKILL to the whole group (and to the child itself, should it have left the group), then
    // blocks until the child is reaped. Returns the child's exit status, which is its own if it
    // had exited before. Calling it again returns the same status.
    std::expected<ExitStatus, std::string> kill_and_reap();

private:
    friend std::expected<Child, SpawnError> spawn(SpawnOptions const& options);

    Child(int pid, OwnedFd pidfd, OwnedFd stdin_end, OwnedFd stdout_end, OwnedFd stderr_end, bool kill_on_drop);

    void release_process();

    int pid_ = -1;
    OwnedFd pidfd_;
    OwnedFd stdin_;
    OwnedFd stdout_;
    OwnedFd stderr_;
    bool kill_on_drop_ = true;
    // Set once kill_and_reap() has reaped the child; the process id is no longer ours then.
    std::optional<ExitStatus> reaped_status_;
};

}
