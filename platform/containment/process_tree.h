// ProcessTree: one contained process tree (a child and everything it starts), the unit an agent or
// a probe is retired as. On Linux the tree is the child's process group together with every
// descendant of the child: spawn() puts every child into a group of its own before exec, so there is
// no window in which the child runs uncontained, and the leader is kept unreaped until reap() so
// that the group id can never be reused by a stranger while we still signal it.
//
// The "job" operations work on the whole tree: terminate() kills every process of it (SIGKILL;
// the exit status reads "killed by signal 9", an exit code cannot be imposed) and
// active_processes() counts its live members (zombies count as gone). The "child" operations work
// on the leader: waits observe its exit without reaping; reap() takes its exit status, after which
// the process id is no longer ours.
//
// Limits of the Linux form (docs/linux-differences.md): a descendant is found through its parent
// link or its group, so one that left the group (setsid, setpgid) and whose parent exited before
// terminate() was handed to init and is out of reach; and when this program crashes only the
// direct child gets SIGKILL (PR_SET_PDEATHSIG), not its descendants.
//
// Implementations: process_tree_linux.h (process groups, /proc, pidfd waits) and
// process_tree_fake.h (scripted, with a ManualClock). Both pass tests/containment_conformance.h.
//
// Threads: one task uses a tree at a time (the agent's process lock serialises its users).
// Destruction never blocks the calling thread: a tree whose leader still needs reaping hands that
// work to the blocking pool.
#pragma once

#include "common/process/exit_status.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace zarn::platform {

class ProcessTree {
public:
    virtual ~ProcessTree() = default;

    // The leader's process id; none for a tree without a process.
    virtual std::optional<int> process_id() const = 0;

    // Closes the leader's standard input if the tree still holds it (an agent's connection usually
    // owns it instead, and closes it when its task ends).
    virtual void close_input() = 0;
    // Waits until the leader has exited (true) or `limit` passed (false). Does not reap.
    virtual boost::asio::awaitable<std::expected<bool, std::string>> wait_for_exit(std::chrono::milliseconds limit) = 0;
    // Whether the leader has exited, without waiting.
    virtual std::expected<bool, std::string> has_exited() const = 0;
    // How the leader ended, without waiting and without reaping it; none while it runs.
    virtual std::expected<std::optional<common::process::ExitStatus>, std::string> exit_status() const = 0;
    virtual bool is_reaped() const = 0;
    // SIGKILL to the leader.
    virtual std::expected<void, std::string> kill_leader() = 0;
    // Waits up to `limit` for the leader to exit and reaps it: true once reaped, false when the
    // time ran out (the leader stays ours, to be reaped later off the runtime's threads).
    virtual boost::asio::awaitable<std::expected<bool, std::string>> reap(std::chrono::milliseconds limit) = 0;

    // Kills every process of the tree (job_terminate). May block for a moment (Linux: at most about
    // 200 ms while the tree is halted).
    virtual std::expected<void, std::string> terminate() = 0;
    // The number of live processes in the tree (job_active_processes).
    virtual std::expected<std::size_t, std::string> active_processes() const = 0;
};

}
