#include "platform/containment/process_tree_linux.h"

#include "common/error/system_error_text.h"
#include "common/process/child_async.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace zarn::platform {

namespace {

// How long terminate() waits for the tree to come to a halt before it kills what it has found. A
// stop signal takes effect within microseconds; only a process stuck in an uninterruptible kernel
// wait (or held by a tracer) takes longer, and it cannot start processes meanwhile either.
constexpr std::chrono::milliseconds freeze_limit { 200 };

int pidfd_open(int process_id)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, process_id, 0));
}

int pidfd_send_signal(int pidfd, int signal_number)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// Whether the process behind a pidfd has exited (its pidfd is readable then).
bool has_process_exited(int pidfd)
{
    pollfd ready { .fd = pidfd, .events = POLLIN, .revents = 0 };
    return ::poll(&ready, 1, 0) > 0;
}

}

std::expected<std::size_t, std::string> count_process_group_members(int group_id)
{
    auto table = read_process_table();
    if (!table)
        return std::unexpected(std::move(table).error());
    return static_cast<std::size_t>(std::ranges::count_if(
        *table, [group_id](auto const& entry) { return entry.group_id == group_id && entry.is_live(); }));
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

std::expected<std::optional<common::process::ExitStatus>, std::string> LinuxProcessTree::exit_status() const
{
    // Child keeps the status of a reaped leader and reads a live one with WNOWAIT.
    return child_->try_wait();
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

std::vector<int> LinuxProcessTree::seeds() const
{
    std::vector<int> seeds;
    if (!is_reaped_)
        seeds.push_back(child_->pid());
    for (auto const& [process_id, pidfd] : captured_) {
        if (!has_process_exited(pidfd.get()))
            seeds.push_back(process_id);
    }
    return seeds;
}

std::optional<int> LinuxProcessTree::group_id() const
{
    // Once the leader is reaped its number, and with it the group id, may belong to a stranger.
    if (is_reaped_)
        return std::nullopt;
    return child_->pid();
}

bool LinuxProcessTree::capture(int process_id, std::vector<ProcessEntry> const& members)
{
    common::process::OwnedFd pidfd(pidfd_open(process_id));
    if (!pidfd.is_valid())
        return false;
    // The pidfd pins the process we signal; its entry, read after the pidfd was opened, must still
    // place it in the tree, or the number was handed to another process in between.
    auto const entry = read_process_entry(process_id);
    auto const is_member_id = [&members](int id) {
        return std::ranges::any_of(members, [id](auto const& member) { return member.process_id == id; });
    };
    if (!entry || !entry->is_live() || (entry->group_id != group_id() && !is_member_id(entry->parent_id)))
        return false;
    captured_.insert_or_assign(process_id, std::move(pidfd));
    return true;
}

std::expected<void, std::string> LinuxProcessTree::freeze()
{
    auto const deadline = std::chrono::steady_clock::now() + freeze_limit;
    for (;;) {
        auto table = read_process_table();
        if (!table)
            return std::unexpected(std::move(table).error());
        auto const seeded = seeds();
        auto const members = tree_members(*table, seeded, group_id());
        bool has_new = false;
        bool is_halted = true;
        for (auto const& member : members) {
            if (!member.is_live())
                continue;
            // The unreaped leader's number is ours; every other member is signalled through a pidfd.
            bool const is_leader = !is_reaped_ && member.process_id == child_->pid();
            auto found = captured_.end();
            if (!is_leader) {
                found = captured_.find(member.process_id);
                if (found != captured_.end() && has_process_exited(found->second.get())) {
                    captured_.erase(found);
                    found = captured_.end();
                }
                if (found == captured_.end()) {
                    if (!capture(member.process_id, members))
                        continue;
                    found = captured_.find(member.process_id);
                    has_new = true;
                }
            }
            if (member.is_stopped())
                continue;
            is_halted = false;
            if (is_leader)
                ::kill(member.process_id, SIGSTOP);
            else
                pidfd_send_signal(found->second.get(), SIGSTOP);
        }
        // Only once every member is stopped is the reading complete: a stopped process starts
        // nothing, and its children keep it as their parent until it is killed.
        if (is_halted || std::chrono::steady_clock::now() >= deadline)
            return {};
        if (!has_new)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::expected<void, std::string> LinuxProcessTree::terminate()
{
    if (is_reaped_ && captured_.empty())
        return {};
    auto frozen = freeze();
    if (!frozen)
        return frozen;
    for (auto const& [process_id, pidfd] : captured_)
        pidfd_send_signal(pidfd.get(), SIGKILL);
    if (is_reaped_)
        return {};
    ::kill(child_->pid(), SIGKILL);
    return child_->kill_group(SIGKILL);
}

std::expected<std::size_t, std::string> LinuxProcessTree::active_processes() const
{
    if (child_->pid() < 0)
        return std::unexpected(std::string("no process handle"));
    auto table = read_process_table();
    if (!table)
        return std::unexpected(std::move(table).error());
    auto const members = tree_members(*table, seeds(), group_id());
    return static_cast<std::size_t>(
        std::ranges::count_if(members, [](auto const& member) { return member.is_live(); }));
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
