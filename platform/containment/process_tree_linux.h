// The Linux ProcessTree: a Child (common/process) and its process group. See process_tree.h.
//
//     auto contained = contain_process_tree(options, runtime.executor(), runtime.blocking_executor());
//     auto stdin_end = contained->child().take_stdin();   // take the pipes before use
//
// active_processes() scans /proc/[0-9]*/stat for processes whose process group is the leader's and
// whose state is neither Z (zombie) nor X (dead). Errors: "no process handle" (a Child without a
// process), the spawn error of the command, "read /proc: {}".
#pragma once

#include "common/process/child.h"
#include "common/process/spawn.h"
#include "platform/containment/process_tree.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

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
    bool is_reaped() const override { return is_reaped_; }
    std::expected<void, std::string> kill_leader() override;
    boost::asio::awaitable<std::expected<bool, std::string>> reap(std::chrono::milliseconds limit) override;
    std::expected<void, std::string> terminate() override;
    std::expected<std::size_t, std::string> active_processes() const override;

private:
    std::unique_ptr<common::process::Child> child_;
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
