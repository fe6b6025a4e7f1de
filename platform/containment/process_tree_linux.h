// The Linux ProcessTree: a Child (common/process), its process group and its descendants. See
// process_tree.h.
//
//     auto contained = contain_process_tree(options, runtime.executor(), runtime.blocking_executor());
//     auto stdin_end = contained->child().take_stdin();   // take the pipes before use
//
// The tree's members come from a reading of /proc (process_table.h): the leader, every process of
// its group, and every descendant through parent links, also one that moved itself into another
// group or session. terminate() first halts the tree: it stops (SIGSTOP) every member it finds and
// reads /proc again, round after round, until a reading finds every member stopped, for at most
// 200 ms; a stopped process starts nothing and keeps its children, so no descendant escapes through
// a fork or by being orphaned between a reading and the kill. Then it kills (SIGKILL) every member
// found and the group. Members other than the leader are signalled through pidfds opened before
// their entry is checked again, so a number reused by a stranger is never signalled; the tree keeps
// those pidfds, and active_processes() counts the members that are still live among them as well.
//
// active_processes() counts the members whose state is neither Z (zombie) nor X (dead). Errors: "no
// process handle" (a Child without a process), the spawn error of the command, "read /proc: {}".
#pragma once

#include "common/process/child.h"
#include "common/process/spawn.h"
#include "platform/containment/process_table.h"
#include "platform/containment/process_tree.h"

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <vector>

namespace zarn::platform {

class LinuxProcessTree final : public ProcessTree {
public:
    LinuxProcessTree(common::process::Child child, boost::asio::any_io_executor executor,
        boost::asio::any_io_executor blocking_executor);
    // Hands a leader that still needs reaping to the blocking pool (Child's destructor blocks).
    ~LinuxProcessTree() override;

    common::process::Child& child() { return *child_; }

    std::optional<int> process_id() const override;
    void close_input() override;
    boost::asio::awaitable<std::expected<bool, std::string>> wait_for_exit(std::chrono::milliseconds limit) override;
    std::expected<bool, std::string> has_exited() const override;
    std::expected<std::optional<common::process::ExitStatus>, std::string> exit_status() const override;
    bool is_reaped() const override { return is_reaped_; }
    std::expected<void, std::string> kill_leader() override;
    boost::asio::awaitable<std::expected<bool, std::string>> reap(std::chrono::milliseconds limit) override;
    std::expected<void, std::string> terminate() override;
    std::expected<std::size_t, std::string> active_processes() const override;

private:
    // The live processes that seed a reading: the unreaped leader and the captured members.
    std::vector<int> seeds() const;
    std::optional<int> group_id() const;
    // Opens a pidfd for the member and keeps it when the member is still one of `members`.
    bool capture(int process_id, std::vector<ProcessEntry> const& members);
    std::expected<void, std::string> freeze();

    std::unique_ptr<common::process::Child> child_;
    // The members terminate() found besides the leader, by process id.
    std::map<int, common::process::OwnedFd> captured_;
    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor blocking_executor_;
    bool is_reaped_ = false;
};

// Starts the command contained in a process tree of its own (its own process group, set before exec).
std::expected<std::unique_ptr<LinuxProcessTree>, std::string> contain_process_tree(
    common::process::SpawnOptions const& options, boost::asio::any_io_executor executor,
    boost::asio::any_io_executor blocking_executor);

// Live members of process group `group_id` (state not Z or X), from /proc.
std::expected<std::size_t, std::string> count_process_group_members(int group_id);

}
