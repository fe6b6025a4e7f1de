#include "platform/containment/process_tree_linux.h"

#include "common/error/system_error_text.h"
#include "common/process/child_async.h"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace zarn::platform {

namespace {

// The process group and state of one /proc/<pid>/stat text: "pid (comm) state ppid pgrp ...".
// The command name may hold spaces and parentheses, so the fields are read after its last ')'.
bool is_live_member(std::string_view stat, int group_id)
{
    auto const name_end = stat.rfind(')');
    if (name_end == std::string_view::npos || name_end + 2 >= stat.size())
        return false;
    auto rest = stat.substr(name_end + 2);
    char const state = rest[0];
    if (state == 'Z' || state == 'X' || state == 'x')
        return false;
    // Skip the state and the parent id.
    for (int field = 0; field < 2; ++field) {
        auto const space = rest.find(' ');
        if (space == std::string_view::npos)
            return false;
        rest.remove_prefix(space + 1);
    }
    return std::atoi(std::string(rest.substr(0, rest.find(' '))).c_str()) == group_id;
}

}

std::expected<std::size_t, std::string> count_process_group_members(int group_id)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return std::unexpected("read /proc: " + common::system_error_text(errno));
    std::size_t count = 0;
    while (dirent* entry = readdir(proc)) {
        std::string_view const name(entry->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        // A process that ends during the scan is simply not counted.
        int const fd = openat(dirfd(proc), (std::string(name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[1024];
        ssize_t const length = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (length <= 0)
            continue;
        if (is_live_member(std::string_view(buffer, static_cast<std::size_t>(length)), group_id))
            ++count;
    }
    closedir(proc);
    return count;
}

LinuxProcessTree::LinuxProcessTree(
    common::process::Child child, boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking_executor)
    : child_(std::make_unique<common::process::Child>(std::move(child)))
    , executor_(std::move(executor))
    , blocking_executor_(std::move(blocking_executor))
{
}

LinuxProcessTree::~LinuxProcessTree()
{
    if (!child_ || is_reaped_ || child_->pid() < 0)
        return;
    // The Child's destructor kills the group and blocks until the leader is reaped: never on the
    // thread that drops the tree, which may be a runtime worker.
    boost::asio::post(blocking_executor_, [child = std::move(child_)]() mutable { child.reset(); });
}

std::optional<int> LinuxProcessTree::process_id() const
{
    if (child_->pid() < 0)
        return std::nullopt;
    return child_->pid();
}

void LinuxProcessTree::close_input()
{
    child_->take_stdin().reset();
}

boost::asio::awaitable<std::expected<bool, std::string>> LinuxProcessTree::wait_for_exit(
    std::chrono::milliseconds limit)
{
    if (is_reaped_)
        co_return true;
    auto waited = co_await common::process::async_wait_for(*child_, executor_, limit);
    if (!waited)
        co_return std::unexpected(std::move(waited).error());
    co_return waited->has_value();
}

std::expected<bool, std::string> LinuxProcessTree::has_exited() const
{
    if (is_reaped_)
        return true;
    auto status = child_->try_wait();
    if (!status)
        return std::unexpected(std::move(status).error());
    return status->has_value();
}

std::expected<void, std::string> LinuxProcessTree::kill_leader()
{
    if (is_reaped_)
        return {};
    // The leader is unreaped, so its id is still ours even if it has exited.
    if (::kill(child_->pid(), SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(common::system_error_text(errno));
    return {};
}

boost::asio::awaitable<std::expected<bool, std::string>> LinuxProcessTree::reap(std::chrono::milliseconds limit)
{
    if (is_reaped_)
        co_return true;
    auto waited = co_await common::process::async_wait_for(*child_, executor_, limit);
    if (!waited)
        co_return std::unexpected(std::move(waited).error());
    if (!waited->has_value())
        co_return false;
    // The leader has exited: reaping it returns at once.
    auto reaped = child_->kill_and_reap();
    if (!reaped)
        co_return std::unexpected(std::move(reaped).error());
    is_reaped_ = true;
    co_return true;
}

std::expected<void, std::string> LinuxProcessTree::terminate()
{
    if (is_reaped_)
        return {};
    return child_->kill_group(SIGKILL);
}

std::expected<std::size_t, std::string> LinuxProcessTree::active_processes() const
{
    if (child_->pid() < 0)
        return std::unexpected(std::string("no process handle"));
    return count_process_group_members(child_->pid());
}

std::expected<std::unique_ptr<LinuxProcessTree>, std::string> contain_process_tree(
    common::process::SpawnOptions const& options, boost::asio::any_io_executor executor,
    boost::asio::any_io_executor blocking_executor)
{
    auto child = common::process::spawn(options);
    if (!child)
        return std::unexpected(child.error().message());
    if (child->pid() < 0)
        return std::unexpected(std::string("no process handle"));
    return std::make_unique<LinuxProcessTree>(std::move(*child), std::move(executor), std::move(blocking_executor));
}

}
